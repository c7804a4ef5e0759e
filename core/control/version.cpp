/*
 * Reads the announced version data, picks the running build's version and orders the two.
 * cmpVersion rests on parseVersion, which turns a text into three numbers or rejects it whole. The
 * functions keep no state between calls.
 */
#include "core/control/version.h"

#include "core/account/endpoint.h"

#include <cctype>
#include <charconv>

#include "core/apicache/address.h"
#include "core/control/links.h"
#include "core/settings/build_settings.h"

namespace core {

base::Result<ServerVersion> fetchServerVersion(const AcctClient& acct, const base::CancelPtr& cancel) {
  return acct.request<ServerVersion>({"GET", "config"}, "", NoBody{}, cancel);
}

std::string siteURL(const ServerVersion& v) {
  std::string site = trimSpace(v.SiteURL);
  return safeHTTPURL(site) ? site : std::string();
}

namespace {

// A decimal integer that is not negative, a leading "+" allowed.
std::optional<int64_t> versionPart(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check rejects trailing text such as "0-beta"; ec catches a number too large for
  // int64_t.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  std::string s = trimSpace(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  Version v{0, 0, 0};
  // "1.3" stores 1, then 3, and returns with patch still 0. "1." fails, as the part after the dot
  // is empty.
  for (size_t i = 0;; ++i) {
    if (i == v.size()) return std::nullopt;  // more than three parts
    size_t dot = rest.find('.');
    auto part = versionPart(rest.substr(0, dot));
    if (!part) return std::nullopt;
    v[i] = *part;
    if (dot == std::string_view::npos) return v;
    rest.remove_prefix(dot + 1);
  }
}

int cmpVersion(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return 0;
  // Parts compare as numbers, so "1.10.0" is newer than "1.9.3".
  for (size_t i = 0; i < va->size(); ++i)
    if ((*va)[i] != (*vb)[i]) return (*va)[i] > (*vb)[i] ? 1 : -1;
  return 0;
}

std::string currentVersion() {
  std::string service = trimSpace(settings::kServiceVersion);
  return service.empty() ? trimSpace(settings::kVersion) : service;
}

}  // namespace core
