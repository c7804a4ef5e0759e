/*
 * Turns the target text of a proxy request into a host and port to dial and a path to forward, by
 * plain text search without validating the URL. connectTarget and absoluteTarget add a default
 * port when hasPort finds none, and targetHost takes such a result apart again.
 */
#include "core/proxy/http_target.h"

#include <algorithm>
#include <cctype>

#include "lib/protocol/records.h"

namespace core {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whether "host:port" text names a port. The colons inside a bracketed IPv6 host do not count:
// "[::1]" alone still needs the default port.
bool hasPort(std::string_view hostport) {
  auto hp = protocol::SplitHostPort(hostport);
  if (!hp.ok) return false;
  // With brackets, the split counts only if the host part still ends in ']', which shows that the
  // port's colon came after the bracket.
  return hostport.front() != '[' || hp.host.back() == ']';
}

}  // namespace

std::string hostFromAbsolute(std::string_view, std::string_view target) {
  for (size_t i = target.find("//"); i != std::string_view::npos; i = target.find("//", i + 1)) {
    if (i + 2 >= target.size()) continue;
    auto rest = target.substr(i + 2);
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

std::string originOf(std::string_view target) {
  auto i = target.find("//");
  if (i == std::string_view::npos || i + 2 >= target.size()) return std::string(target);
  auto slash = target.find('/', i + 2);
  return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

std::string connectTarget(std::string_view raw) {
  std::string target = trim(raw);
  if (!hasPort(target)) target += ":443";
  return target;
}

std::string absoluteTarget(std::string_view target) {
  std::string authority = hostFromAbsolute("", target);
  if (authority.empty() || hasPort(authority)) return authority;
  static constexpr std::string_view https = "https://";
  bool secure = target.size() >= https.size() &&
                std::equal(https.begin(), https.end(), target.begin(),
                           [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  return authority + (secure ? ":443" : ":80");
}

std::string targetHost(std::string_view target) {
  auto hp = protocol::SplitHostPort(target);
  if (!hp.ok) return {};
  std::string h = hp.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace core
