#include "core/control/relay_routes.h"

#include <optional>

#include "core/connect/connection.h"
#include "lib/base/hostport.h"

namespace core {

namespace {

// Every member is optional on the wire so that an absent one can be told from an empty one.
struct authReq {
  std::optional<std::string> BrokerURL;
  std::optional<uint64_t> UID;
  std::optional<std::string> Secret;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("broker_url", &authReq::BrokerURL), wire::field("uid", &authReq::UID),
                      wire::field("secret", &authReq::Secret)};
  }
};

void authHandler(const RelayDeps& d, const Request& req, Reply& rep) {
  authReq body;
  // The three members replace the relay identity as a whole, empty values included; a body that
  // leaves one out (null, {}, a stray member) would erase it, so it is refused like bad JSON.
  if (req.decodeBody(body) || !body.BrokerURL || !body.UID || !body.Secret)
    return writePlainError(rep, 400, "bad json");
  d.config.change([&](Config& c) {
    c.BrokerURL = *body.BrokerURL;
    c.UID = *body.UID;
    c.Secret = *body.Secret;
  });
  d.config.push();
  writeJSON(rep, toJson({{"ok", true}, {"uid", *body.UID}}));
}

void nodesHandler(const RelayDeps& d, const Request&, Reply& rep) {
  auto nodes = d.engine.fetchNodes();
  if (!nodes) return writePlainError(rep, 502, nodes.error().message());
  writeJSON(rep, toJson({{"nodes", wire::encodeValue(*nodes)}, {"selected", d.config.current().SelectedNode}}));
}

// The longest the what-is-my-IP service may take to answer, once connected.
constexpr std::chrono::seconds kExitProbeLimit{10};

struct ExitProbe {
  std::string ip, raw, rerr;
  size_t n = 0, nw = 0;
};

net::Task<ExitProbe> probeExit(Exchanger& ex, std::string target, std::string host) {
  ExitProbe out;
  auto conn = co_await ex.dialDirect(target);
  if (!conn) {
    out.ip = "dial err: " + conn.error().message();
    co_return out;
  }
  // The service is outside: its answer gets a limit in time as it has one in size.
  (*conn)->setDeadline(net::Clock::now() + kExitProbeLimit);
  std::string request = "GET /?format=json HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  out.nw = w.n;
  std::vector<uint8_t> buf(8192);
  auto r = co_await (*conn)->read(buf);
  out.n = r.n;
  out.raw.assign(buf.begin(), buf.begin() + r.n);
  out.rerr = r.err ? r.err.message() : "<nil>";
  (*conn)->close();
  static const std::string key = "\"ip\":\"";
  auto at = out.raw.find(key);
  auto end = at == std::string::npos ? std::string::npos : out.raw.find('"', at + key.size());
  out.ip = end == std::string::npos ? "解析失败" : out.raw.substr(at + key.size(), end - at - key.size());
  co_return out;
}

net::Task<> testIPHandler(RelayDeps d, const Request&, Reply& rep) {
  std::string target = ipInfoTarget();
  auto hp = base::splitHostPort(target);
  std::string host = hp && hp->port == "80" ? hp->host : target;
  auto probe = co_await probeExit(d.engine, target, host);
  if (probe.ip.rfind("dial err: ", 0) == 0) {
    writeJSON(rep, toJson({{"ip", probe.ip}}));
    co_return;
  }
  writeJSON(rep,
            toJson({{"ip", probe.ip}, {"raw", probe.raw}, {"n", probe.n}, {"nw", probe.nw}, {"rerr", probe.rerr}}));
}

}  // namespace

void registerRelayRoutes(Router& r, const RelayDeps& d) {
  r.post("/v1/authenticate", [d](const Request& req, Reply& rep) { authHandler(d, req, rep); });
  r.any("/v1/nodes", [d](const Request& req, Reply& rep) { nodesHandler(d, req, rep); });
  r.anyAsync("/v1/test_ip", [d](const Request& req, Reply& rep) { return testIPHandler(d, req, rep); });
}

}  // namespace core
