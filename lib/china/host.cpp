// Host forms: IP literals (optionally in brackets) and names, for the China and LAN tests.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "lib/china/rules.h"

namespace china {
namespace {

struct IPLiteral {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;  // 4 or 16; 0 when the host is not an address literal
};

// Strips one leading "[" and one trailing "]".
std::string_view unbracket(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

IPLiteral parseLiteral(std::string_view host) {
  IPLiteral ip;
  char buf[64];  // the longest IPv6 text is 45 characters
  if (host.empty() || host.size() >= sizeof buf) return ip;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = 0;
  if (host.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) ip.len = 16;
  } else if (host[0] >= '0' && host[0] <= '9') {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) ip.len = 4;
  }
  return ip;
}

bool isMapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

bool isLocalV4(const uint8_t* b) {
  return b[0] == 127 ||                                  // loopback
         b[0] == 10 ||                                   // private
         (b[0] == 172 && (b[1] & 0xf0) == 16) ||          // private 172.16.0.0/12
         (b[0] == 192 && b[1] == 168) ||                 // private
         (b[0] == 169 && b[1] == 254) ||                 // link-local
         (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);  // unspecified
}

bool isLocalV6(const uint8_t* b) {
  static constexpr uint8_t kZero[16] = {};
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kZero, 16) == 0 || std::memcmp(b, kLoopback, 16) == 0 ||
         (b[0] & 0xfe) == 0xfc ||                     // unique local fc00::/7
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);     // link-local fe80::/10
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsChineseHost(std::string_view host) {
  host = unbracket(host);
  IPLiteral ip = parseLiteral(host);
  if (ip.len != 0) return IsChineseIP(std::span<const uint8_t>(ip.bytes.data(), ip.len));
  return IsChineseDomain(host);
}

bool IsLAN(std::string_view host) {
  host = unbracket(host);
  IPLiteral ip = parseLiteral(host);
  if (ip.len == 4) return isLocalV4(ip.bytes.data());
  if (ip.len == 16) return isMapped(ip.bytes.data()) ? isLocalV4(ip.bytes.data() + 12) : isLocalV6(ip.bytes.data());
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.find('.') == std::string_view::npos) return true;  // a single label, the empty name too
  // "localhost" itself has no dot and was answered above.
  return endsWithNoCase(host, ".local") || endsWithNoCase(host, ".localhost");
}

}  // namespace china
