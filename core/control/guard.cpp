#include "core/control/guard.h"

#include <cctype>
#include <memory>

#include "lib/base/hostport.h"

namespace core {

std::set<std::string> allowedHosts(const std::string& controlAddr) {
  std::set<std::string> hosts{controlAddr};
  auto hp = base::splitHostPort(controlAddr);
  if (hp && !hp->port.empty()) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) hosts.insert(std::string(h) + ":" + hp->port);
  }
  return hosts;
}

namespace {

// A refusal, or an empty optional when the request may pass.
std::optional<Reply> refusal(const Request& req, const std::set<std::string>& hosts, const Router& routes) {
  Reply rep;
  // Two Host fields name two hosts; which one counts would be a guess, so neither does.
  std::string host = req.header("host");
  std::string lowered = host;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (req.headerCount("host") > 1 || !hosts.count(lowered)) {
    writePlainError(rep, 403, "forbidden host");
    return rep;
  }
  if (req.path.rfind("/v1/", 0) == 0) {
    // A browser sends each of these once; a second copy could hide the one that refuses (an
    // empty Origin before a foreign one), so a request with two is refused whatever they say.
    std::string origin = req.header("origin");
    if (req.headerCount("origin") > 1 || (!origin.empty() && origin != "http://" + host)) {
      writePlainError(rep, 403, "forbidden origin");
      return rep;
    }
    std::string site = req.header("sec-fetch-site");
    if (req.headerCount("sec-fetch-site") > 1 || site == "same-site" || site == "cross-site") {
      writePlainError(rep, 403, "forbidden");
      return rep;
    }
    if (routes.postOnly(req.path) && req.method != "POST") {
      rep.setHeader("Allow", "POST");
      writePlainError(rep, 405, "method not allowed");
      return rep;
    }
    // The body limit itself is applied while reading (kMaxControlBody).
  }
  return std::nullopt;
}

struct Guard {
  std::set<std::string> hosts;
  const Router* routes;
};

net::Task<Reply> guarded(std::shared_ptr<const Guard> g, Request req) {
  if (auto refused = refusal(req, g->hosts, *g->routes)) co_return std::move(*refused);
  Reply rep = co_await g->routes->dispatch(std::move(req));
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.setHeader("X-Frame-Options", "DENY");
  co_return rep;
}

}  // namespace

Dispatch guardControl(const Router& routes, const std::string& controlAddr) {
  auto g = std::make_shared<const Guard>(Guard{allowedHosts(controlAddr), &routes});
  return [g](Request req) { return guarded(g, std::move(req)); };
}

}  // namespace core
