// Links the account service hands out (payment pages, downloads, the web site), opened in the
// system browser.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace core {

// The failure to start the browser command, followed by its error text.
inline constexpr const char* kNoBrowser = "无法打开浏览器: ";

// Whether the text, as it is (not trimmed), parses as a URL whose scheme is http or https
// (either case) and whose host is not empty: the only links the client opens.
bool safeHTTPURL(std::string_view text);

// Starts the desktop's browser command with the URL as its only argument (no shell) and does
// not wait for it; the error is only a failure to start the command. Callers check the link
// with safeHTTPURL first.
base::Error openURL(const std::string& url);

struct Reply;
// Opens the link and answers {"opened": true, "url"}, or "无法打开浏览器: " and the reason.
void openAndAnswer(Reply& rep, const std::string& url);

}  // namespace core
