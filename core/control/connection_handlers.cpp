// Status, connect, disconnect, quit, relay-network credentials, node list and exit address.
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <thread>

#include "core/control/controller.h"
#include "core/settings/build_settings.h"
#include "core/sysproxy/sysproxy.h"
#include "lib/base/log.h"
#include "lib/china/rules.h"
#include "platform/system.h"

namespace core {

using namespace std::chrono_literals;

// A non-empty environment variable wins over the built-in host; one set to the empty string counts
// as unset. The result carries a port: "host" becomes "host:80", while "host:8080" stays as it is.
std::string ipInfoTarget() {
  const char* env = std::getenv("DORVINET_IPINFO_HOST");
  std::string host = env && *env ? env : std::string(settings::kIPInfoHost);
  if (!protocol::SplitHostPort(host).ok) host += ":80";
  return host;
}

void control::statusHandler(const Request&, Reply& rep) {
  // One copy serves the whole reply, so its settings all come from the same moment.
  Config cfg = currentConfig();
  // Two settings are stored in the opposite sense to what the page reads: BlockLAN true gives
  // allow_lan false, and ProxyChina true gives bypass_china false.
  JsonMap status{{"allow_lan", !cfg.BlockLAN},
                 {"api_email", cfg.APIEmail},
                 {"api_route", ""},
                 {"api_url", cfg.APIURL},
                 {"bypass_china", !cfg.ProxyChina},
                 {"connected", toJson(ex_->status())},
                 {"control_url", "http://" + cfg.ControlAddr},
                 {"dns_upstream", cfg.DnsUpstream},
                 {"elevated", platform::isElevated()},
                 {"is_mobile", false},
                 {"kicked", ""},
                 {"mode", cfg.Mode},
                 {"rules", wire::encodeValue(china::CurrentInfo())},
                 {"socks5", toJson(socks5State())},
                 {"socks_addr", cfg.SocksAddr},
                 {"usage", toJson(stats_.snapshot())}};
  writeJSON(rep, toJson(status));
}

void control::connectHandler(const Request&, Reply& rep) {
  std::string msg = connectNode();
  // connectNode reports success as an empty text. On a failure the system proxy and TUN mode are
  // left alone, and the message goes out under both keys.
  if (!msg.empty()) return writeJSON(rep, toJson({{"ok", false}, {"error", msg}, {"msg", msg}}));
  Config cfg = currentConfig();
  // A failure here is only logged; the reply still says ok, because the node is already connected.
  if (auto err = setSystemProxy(cfg.SocksAddr, cfg.HTTPAddr)) base::logf("set system proxy: %v", err);
  if (cfg.Mode == "tun") startTun();
  writeJSON(rep, toJson({{"ok", true}}));
}

void control::disconnectHandler(const Request&, Reply& rep) {
  disconnectNow();
  writeJSON(rep, toJson({{"ok", true}}));
}

void control::quitHandler(const Request&, Reply& rep) {
  disconnectNow();
  writeJSON(rep, toJson({{"ok", true}}));
  std::function<void()> fn;
  {
    // Copied under the lock and called later without it, so the mutex is not held through the
    // delay and the function itself may take it.
    std::lock_guard lock(shutdownMu_);
    fn = shutdown_;
  }
  if (!fn) return;
  // Later, so that this reply leaves before the server closes.
  boost::asio::post(pool_, [fn] {
    std::this_thread::sleep_for(200ms);
    fn();
  });
}

namespace {
struct authReq {
  std::string BrokerURL;
  uint64_t UID = 0;
  std::string Secret;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("broker_url", &authReq::BrokerURL), wire::field("uid", &authReq::UID),
                      wire::field("secret", &authReq::Secret)};
  }
};
}  // namespace

void control::authHandler(const Request& req, Reply& rep) {
  authReq body;
  // A decode error tests true, so a bad body returns before any stored credential changes.
  if (req.decodeBody(body)) return writePlainError(rep, 400, "bad json");
  changeConfig([&](Config& c) {
    c.BrokerURL = body.BrokerURL;
    c.UID = body.UID;
    c.Secret = body.Secret;
  });
  pushConfig();
  // The reply repeats the uid but leaves the secret out.
  writeJSON(rep, toJson({{"ok", true}, {"uid", body.UID}}));
}

void control::nodesHandler(const Request&, Reply& rep) {
  auto nodes = ex_->fetchNodes();
  if (!nodes) return writePlainError(rep, 502, nodes.error().message());
  // The selected node comes from the configuration and is not checked against the fetched list.
  writeJSON(rep, toJson({{"nodes", wire::encodeValue(*nodes)}, {"selected", currentConfig().SelectedNode}}));
}

namespace {

// `ip` holds the address found or, on a failure, a text saying what went wrong; n and nw are the
// bytes read and written.
struct ExitProbe {
  std::string ip, raw, rerr;
  size_t n = 0, nw = 0;
};

// The texts are taken by value so that they live in the coroutine's frame across its suspensions;
// `ex` is a reference and must outlive the probe.
net::Task<ExitProbe> probeExit(exchanger& ex, std::string target, std::string host) {
  ExitProbe out;
  auto conn = co_await ex.dialDirect(target);
  if (!conn) {
    out.ip = "dial err: " + conn.error().message();
    co_return out;
  }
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
  // Without the npos test, npos + 6 would wrap round to 5 and the search could stop at an
  // unrelated quote.
  auto end = at == std::string::npos ? std::string::npos : out.raw.find('"', at + key.size());
  // The key is 6 characters long. With at = 10 and the value abc, the value starts at 16, the
  // closing quote is at 19, and the length is 19 - 10 - 6 = 3.
  out.ip = end == std::string::npos ? "解析失败" : out.raw.substr(at + key.size(), end - at - key.size());
  co_return out;
}

}  // namespace

void control::testIPHandler(const Request&, Reply& rep) {
  std::string target = ipInfoTarget();
  auto hp = protocol::SplitHostPort(target);
  // The Host header leaves out the default port: "host:80" is sent as "host", while "host:8080" is
  // sent whole.
  std::string host = hp.port == "80" ? hp.host : target;
  // Holds the calling thread until the probe has finished on the loop, so this handler must not
  // run on the loop itself.
  auto probe = net::runBlocking(loop_.executor(), probeExit(*ex_, target, host));
  // Matches the prefix probeExit sets when dialling fails, where there are no bytes to show. A
  // parse failure has no such prefix and goes out with the raw answer.
  if (probe.ip.rfind("dial err: ", 0) == 0) return writeJSON(rep, toJson({{"ip", probe.ip}}));
  writeJSON(rep, toJson({{"ip", probe.ip}, {"raw", probe.raw}, {"n", probe.n}, {"nw", probe.nw}, {"rerr", probe.rerr}}));
}

}  // namespace core
