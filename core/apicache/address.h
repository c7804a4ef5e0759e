// The forms in which the account service's address is written: the API URL (".../api"), its
// base (without "/api"), the configuration URL, and comparisons between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// A URL split into its parts (scheme lower-cased; host keeps its port and brackets).
struct URLParts {
  std::string scheme, user, host, path, query, fragment;
  bool hasAuthority = false;
};
// Parses the text as a URL; nullopt when it is not one.
std::optional<URLParts> parseURL(std::string_view text);
// The host without port and brackets.
std::string hostnameOf(const URLParts& u);

std::string trimSpace(std::string_view s);
// Drops every '/' at the end.
void trimTrailingSlashes(std::string& s);

bool validURL(std::string_view text);
std::string urlSchemeHost(std::string_view text);
std::string apiConfigURL(std::string_view base);
std::string apiURLToBase(std::string_view text);
std::string apiBaseToURL(std::string_view text);
bool isLocalURL(std::string_view text);
bool equalURL(std::string_view a, std::string_view b);
std::string shortHost(std::string_view text);

}  // namespace core
