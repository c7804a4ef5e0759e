/*
 * Splits the query of a request target into a map. The text is cut at '&' and '=' first and
 * decoded afterwards, so an escaped %26 or %3D stays part of its name or value.
 */
#include "tests/support/http_query.h"

#include <cctype>
#include <string_view>

namespace testsupport {

namespace {

// Takes hex digits only, which unescape() checks first. Setting bit 0x20 lowers a letter: 'B'
// becomes 'b', and 'b' - 'a' + 10 is 11.
int hexValue(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%40" gives 4 * 16 + 0 = 64, which is '@'. An incomplete or non-hex escape such as "%4" or
      // "%zz" is kept as written.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> queryMembers(const std::string& target) {
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view member = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (member.empty()) continue;
    size_t eq = member.find('=');
    out[unescape(member.substr(0, eq))] = eq == std::string_view::npos ? "" : unescape(member.substr(eq + 1));
  }
  return out;
}

}  // namespace testsupport
