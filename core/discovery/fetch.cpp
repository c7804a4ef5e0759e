/*
 * Performs one route's HTTP fetch and reads the API address from the document it yields.
 * fetchGeneric follows redirects itself on a client from newRaceClient, passes a 200 body through
 * unwrapAny and ends each path in finishRoute, which stamps the time. parseFirstAPI then takes the
 * document's data.
 */
#include "core/discovery/fetch.h"

#include <algorithm>

#include "core/apicache/address.h"
#include "core/discovery/lambda.h"
#include "lib/base/format.h"
#include "lib/base/json.h"

namespace core {

using Clock = std::chrono::steady_clock;

namespace {

// How many 3xx answers a fetch follows before it takes the next one as its answer.
constexpr int kMaxRedirects = 3;

// The one member of the configuration document the race reads.
struct configDocument {
  std::string API;
  static constexpr auto jsonFields() { return std::tuple{wire::field("api", &configDocument::API)}; }
};

}  // namespace

std::shared_ptr<httpc::Client> newRaceClient(const std::string& proxy, bool skipCertificateCheck,
                                             std::chrono::milliseconds limit) {
  httpc::ClientOptions o;
  o.timeout = limit;
  o.skipTLSVerify = skipCertificateCheck;
  // Redirects are left to fetchGeneric, which counts them and checks for cancellation before each
  // hop.
  o.maxRedirects = 0;
  o.proxyMode = httpc::ProxyMode::None;
  std::string p = trimSpace(proxy);
  // A proxy text that does not parse is ignored, and the client then connects directly.
  if (!p.empty() && parseURL(p)) {
    o.proxyMode = httpc::ProxyMode::Explicit;
    o.proxy = p;
  }
  return std::make_shared<httpc::Client>(o);
}

RaceResult finishRoute(Clock::time_point start, base::Result<std::string> data) {
  RaceResult out;
  out.elapsed = Clock::now() - start;
  if (data)
    out.data = std::move(*data);
  else
    out.err = data.error();
  return out;
}

RaceResult fetchGeneric(const base::CancelPtr& ctx, const httpc::Client& client, std::string_view url) {
  auto start = Clock::now();
  std::string target = trimSpace(url);
  // At most four requests go out: the first and three redirects. A fourth 3xx answer ends as an
  // "HTTP ..." error.
  for (int redirects = 0;; ++redirects) {
    if (auto err = ctx->err()) return finishRoute(start, base::errorf("%s %q: %w", "Get", target, err));
    httpc::Request req;
    req.url = target;
    req.headers = {{"accept", "application/json"}};
    req.maxBody = kMaxRaceDocument;
    req.keepPartialBody = true;  // what was read of a body that failed counts as the body
    req.cancel = ctx;
    auto resp = client.perform(req);
    if (!resp) return finishRoute(start, resp.error());
    if (resp->status >= 300 && resp->status <= 399 && redirects < kMaxRedirects) {
      auto loc = resp->headers.find("location");
      if (loc != resp->headers.end() && !loc->second.empty()) {
        // A relative location is resolved against the current target. If it is missing, empty or
        // unresolvable, the 3xx falls through to the status error below.
        if (auto next = httpc::resolveReference(target, loc->second)) {
          target = std::move(*next);
          continue;
        }
      }
    }
    if (resp->status != 200) return finishRoute(start, base::errorf("HTTP %d: %s", resp->status, resp->body));
    return finishRoute(start, unwrapAny(resp->body));
  }
}

std::optional<std::string> parseFirstAPI(std::string_view data) {
  configDocument doc;
  // unmarshal returns an error, so a true result here means that the text could not be read.
  if (wire::unmarshal(data, doc)) return std::nullopt;
  std::string api = trimSpace(doc.API);
  if (api.empty() || !validURL(api)) return std::nullopt;
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

}  // namespace core
