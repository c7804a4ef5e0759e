// Showing a URL without its password, for log lines, error texts and replies. Requests keep
// using the real URL; only what is printed or returned is redacted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with the password of its user information replaced by "xxxxx":
// "http://user:pass@host/x" gives "http://user:xxxxx@host/x" (an empty password too). A URL
// without a password, and a text that is not a "scheme://" URL, come back unchanged.
std::string redactedURL(std::string_view text);

}  // namespace base
