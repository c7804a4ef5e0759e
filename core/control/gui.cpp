#include "core/control/gui.h"

#include <cstdint>
#include <cstdio>

#include "core/control/page_policy.h"

extern "C" const unsigned char dv_index_html[];
extern "C" const unsigned char dv_index_html_end[];

namespace core {

std::string_view indexPage() {
  return {reinterpret_cast<const char*>(dv_index_html), static_cast<size_t>(dv_index_html_end - dv_index_html)};
}

namespace {

// A strong validator for the page: its FNV-1a hash, so a reload that already has the page
// costs a few bytes, and a new build's page is never taken for the old one.
std::string pageETag(std::string_view page) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : page) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[20];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

// Whether an If-None-Match value (a list of validators, or "*") names `etag`; a weak W/"x"
// names "x" too.
bool matches(std::string_view ifNoneMatch, std::string_view etag) {
  return ifNoneMatch == "*" || ifNoneMatch.find(etag) != std::string_view::npos;
}

struct PageHeaders {
  std::string etag, policy;
};

// Worked out on the first request for the page rather than at start-up: the policy's hashes are
// the process's first use of the crypto library, which costs milliseconds that the first status
// answer should not wait for.
const PageHeaders& pageHeaders() {
  static const PageHeaders headers{pageETag(indexPage()), pageSecurityPolicy(indexPage())};
  return headers;
}

void guiHandler(const Request& req, Reply& rep) {
  if (req.path != "/" && req.path != "/index.html") {
    // The embedded folder holds only the page.
    return writePlainError(rep, 404, "404 page not found");
  }
  const PageHeaders& page = pageHeaders();
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  rep.setHeader("Content-Security-Policy", page.policy);
  rep.setHeader("ETag", page.etag);
  rep.setHeader("Cache-Control", "no-cache");
  if (matches(req.header("if-none-match"), page.etag)) {
    rep.status = 304;
    return;
  }
  rep.status = 200;
  rep.staticBody = indexPage();
}

}  // namespace

void registerPage(Router& r) { r.fallback(guiHandler); }

}  // namespace core
