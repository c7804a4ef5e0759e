#include "core/control/guard.h"

#include <cctype>

#include "lib/protocol/records.h"

namespace core {

std::set<std::string> allowedHosts(const std::string& controlAddr) {
  std::set<std::string> hosts{controlAddr};
  auto hp = protocol::SplitHostPort(controlAddr);
  if (hp.ok && !hp.port.empty()) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) hosts.insert(std::string(h) + ":" + hp.port);
  }
  return hosts;
}

const std::set<std::string>& stateChangingPaths() {
  static const std::set<std::string> paths{
      "/v1/connect",          "/v1/disconnect",         "/v1/authenticate",
      "/v1/set_mode",         "/v1/select_node",        "/v1/rules/update",
      "/v1/acct/login",       "/v1/acct/register",      "/v1/acct/send_captcha",
      "/v1/acct/send_register_captcha", "/v1/acct/send_login_captcha", "/v1/acct/reset",
      "/v1/acct/logout",      "/v1/acct/checkin",       "/v1/acct/bind_invite",
      "/v1/acct/buy_balance", "/v1/acct/create_order",  "/v1/acct/open_pay",
      "/v1/acct/password",    "/v1/acct/ticket",        "/v1/elevate",
      "/v1/socks5",           "/v1/update/download",    "/v1/open_site"};
  return paths;
}

Handler guardControl(Handler next, const std::string& controlAddr) {
  auto hosts = allowedHosts(controlAddr);
  return [next = std::move(next), hosts = std::move(hosts)](const Request& req, Reply& rep) {
    // Two Host fields name two hosts; which one counts would be a guess, so neither does.
    std::string host = req.header("host");
    std::string lowered = host;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (req.headerCount("host") > 1 || !hosts.count(lowered)) return writePlainError(rep, 403, "forbidden host");
    if (req.path.rfind("/v1/", 0) == 0) {
      std::string origin = req.header("origin");  // the first one, as a browser sends only one
      if (!origin.empty() && origin != "http://" + host) return writePlainError(rep, 403, "forbidden origin");
      std::string site = req.header("sec-fetch-site");
      if (site == "same-site" || site == "cross-site") return writePlainError(rep, 403, "forbidden");
      if (stateChangingPaths().count(req.path) && req.method != "POST") {
        rep.setHeader("Allow", "POST");
        return writePlainError(rep, 405, "method not allowed");
      }
      // The body limit itself is applied while reading (kMaxControlBody).
    }
    rep.setHeader("X-Content-Type-Options", "nosniff");
    rep.setHeader("X-Frame-Options", "DENY");
    next(req, rep);
  };
}

}  // namespace core
