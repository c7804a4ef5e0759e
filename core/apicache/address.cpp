/*
 * Splits URLs by hand and builds the address forms the client needs from the parts. parseURL does
 * the splitting and validHost checks the host; validURL, urlSchemeHost, isLocalURL, shortHost and
 * the comparison trim their input and rest on it. The conversions between base, API and
 * configuration URL work on the text alone and do not check that it is a URL.
 */
#include "core/apicache/address.h"

#include <algorithm>
#include <cctype>

namespace core {

std::string trimSpace(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the host with its optional port but without user part. "[::1]" and "[::1]:8080" pass,
// "[::1" and "[::1]x" do not; what stands between the brackets is not checked.
bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), ::isdigit))) return false;
    return true;
  }
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`')
      return false;
  // Only what follows the last colon must be digits; an empty port, as in "host:", passes too.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void trimTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

std::optional<URLParts> parseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // control characters never belong in a URL
  URLParts u;
  // The fragment is cut off first, so a ':', '?' or '/' inside it cannot be taken for a separator.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  size_t colon = text.find(':');
  // A text like "example.com:8080" also fits this rule: it gets the scheme "example.com" and the
  // path "8080", with no host.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool ok = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      u.scheme = lower(text.substr(0, colon));
      text = text.substr(colon + 1);
    }
  } else if (colon == 0) {
    return std::nullopt;  // "missing protocol scheme"
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    u.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (text.substr(0, 2) == "//") {
    u.hasAuthority = true;
    text = text.substr(2);
    size_t end = text.find('/');
    std::string_view authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    // The last '@' ends the user part, so "a@b@host" gives the user "a@b" and the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  u.path = std::string(text);
  return u;
}

std::string hostnameOf(const URLParts& u) {
  std::string_view h = u.host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // For "[::1]:80" the bracket closes at index 4, and three characters from index 1 give "::1".
    // A host from parseURL has its closing bracket, as validHost demands it.
    return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

bool validURL(std::string_view text) {
  // Must come before trimSpace, which would remove a line break at either end and let the text
  // pass.
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) return false;
  auto u = parseURL(trimSpace(text));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string urlSchemeHost(std::string_view text) {
  auto u = parseURL(trimSpace(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return {};
  return u->scheme + "://" + u->host;
}

std::string apiConfigURL(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return endsWith(b, "/api") ? b + "/config" : b + "/api/config";
}

std::string apiURLToBase(std::string_view text) {
  std::string s = trimSpace(text);
  trimTrailingSlashes(s);
  if (endsWith(s, "/api")) s.resize(s.size() - 4);
  return s;
}

std::string apiBaseToURL(std::string_view text) {
  std::string s = trimSpace(text);
  trimTrailingSlashes(s);
  // An empty address stays empty instead of turning into a bare "/api".
  if (!s.empty() && !endsWith(s, "/api")) s += "/api";
  return s;
}

bool isLocalURL(std::string_view text) {
  auto u = parseURL(trimSpace(text));
  if (!u) return false;
  std::string h = hostnameOf(*u);
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

namespace {
std::string normalURL(std::string_view text) {
  std::string s = lower(trimSpace(text));
  auto u = parseURL(s);
  if (!u) return s;
  std::string out = u->scheme + "://" + u->host + u->path;
  trimTrailingSlashes(out);
  return out;
}
}  // namespace

bool equalURL(std::string_view a, std::string_view b) {
  // Two unset addresses do not count as equal.
  if (a.empty() || b.empty()) return false;
  return normalURL(a) == normalURL(b);
}

std::string shortHost(std::string_view text) {
  auto u = parseURL(trimSpace(text));
  if (!u || u->host.empty()) return {};
  return "(" + u->host + ")";
}

}  // namespace core
