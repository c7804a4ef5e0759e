#include "lib/base/redact.h"

namespace base {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a leading "scheme:" (letter, then letters, digits, '+', '-', '.'), or 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string redactedURL(std::string_view text) {
  size_t scheme = schemeLength(text);
  if (scheme == 0 || text.substr(scheme, 3) != "://") return std::string(text);
  size_t authStart = scheme + 3;
  // The authority ends where the path, the query or the fragment begins; the user information
  // ends at its last '@'.
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = text.size();
  std::string_view authority = text.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);  // a user name alone
  std::string out(text.substr(0, authStart + colon + 1));
  out += "xxxxx";
  out += text.substr(authStart + at);
  return out;
}

}  // namespace base
