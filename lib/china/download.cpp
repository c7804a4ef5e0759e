/*
 * Finds the URLs of each rule list and downloads from them in order until one answers. The URLs
 * come from an environment variable when it names at least one, otherwise from the build settings.
 * The caller's cancel event and deadline span the whole walk, while the client's own timeout
 * applies to each request afresh. A failure is kept only until the next one replaces it.
 */
#include <algorithm>
#include <cstdlib>

#include "china_build_settings.h"
#include "lib/base/format.h"
#include "lib/base/redact.h"
#include "lib/china/download.h"

namespace china {
namespace {

// Blank items are dropped: "a, ,b" gives "a" and "b".
std::vector<std::string> splitURLs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> sources(const char* envName, const char* builtIn) {
  if (const char* env = std::getenv(envName)) {
    auto urls = splitURLs(env);
    // A variable holding only commas and blanks counts as unset.
    if (!urls.empty()) return urls;
  }
  return splitURLs(builtIn);
}

}  // namespace

std::vector<std::string> domainSources() { return sources("DORVINET_RULES_DOMAIN_URLS", DV_CHINA_DOMAIN_URLS); }
std::vector<std::string> ipSources() { return sources("DORVINET_RULES_IP_URLS", DV_CHINA_IP_URLS); }

const httpc::Client& downloadClient() {
  static const httpc::Client client([] {
    httpc::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.connectTimeout = std::chrono::seconds(15);
    o.proxyMode = httpc::ProxyMode::None;
    o.cookies = false;
    o.tryHTTP2 = true;
    return o;
  }());
  return client;
}

base::Result<std::string> fetchFirst(const httpc::Client& client, const net::Context& ctx,
                                     const std::vector<std::string>& urls) {
  base::Error last = base::Error::make("no download sources");
  // Set once a request that the context's deadline limited has timed out: the walk ends there.
  // The limit is given in whole milliseconds, so such a request can end a fraction of a
  // millisecond before the deadline, and a quick source after it must not answer in that slack.
  bool deadlineReached = false;
  for (const auto& url : urls) {
    std::string shown = base::redactedURL(url);  // error texts are logged
    if (ctx.cancelled()) {
      last = base::errorf("Get %q: %w", shown, base::errCanceled());
      // The walk goes on without sending anything, so the error returned names the last source.
      continue;
    }
    httpc::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "dorvinet-client"}};
    req.maxBody = kMaxDownloadBytes;
    // The test above sees a cancel only between requests; the token carries it into one in flight.
    if (ctx.cancel) req.cancel = ctx.cancel->token();
    bool limitedByDeadline = false;
    if (ctx.deadline) {
      // The cast rounds down: with 0.4 ms left the count is 0 and the source is skipped.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining());
      if (deadlineReached || left.count() <= 0) {
        last = base::errorf("Get %q: %w", shown, base::errTimeout());
        continue;
      }
      auto own = client.options().timeout;
      // With a client timeout of 60 s and 20 s left, the request gets 20 s and its timeout ends
      // the walk; with 90 s left it gets 60 s, and a timeout moves on to the next source.
      limitedByDeadline = own.count() <= 0 || left <= own;
      req.timeout = limitedByDeadline ? left : own;
    }
    httpc::FailInfo fail;
    auto res = client.perform(req, fail);
    if (!res) {
      if (limitedByDeadline && fail.kind == httpc::FailKind::Timeout) deadlineReached = true;
      if (fail.status == 0) {
        last = res.error();  // no answer at all
      } else {
        std::string cause = fail.kind == httpc::FailKind::BodyTooLarge
                                ? base::strformat("body larger than %d bytes", kMaxDownloadBytes)
                                : fail.cause;
        last = base::errorf("%s: HTTP %d %v", shown, fail.status, base::Error::make(cause));
      }
      continue;
    }
    // Any other status, 204 included, is a failure and leads to the next source.
    if (res->status == 200) return std::move(res->body);
    last = base::errorf("%s: HTTP %d %v", shown, res->status, base::Error());
  }
  return last;
}

}  // namespace china
