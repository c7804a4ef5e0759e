// The Content-Security-Policy the page is served with: what the page itself does and nothing more.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The policy for `page` (the served document): its own origin for requests; its inline
// <script> and <style> elements by their SHA-256 hashes, so markup slipped into the page cannot
// run or restyle it; style attributes, which the page's markup and code set; pictures from
// data: URLs (the flags) and the web (help articles); no <base>, no form submission, no framing.
std::string pageSecurityPolicy(std::string_view page);

}  // namespace core
