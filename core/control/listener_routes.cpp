#include "core/control/listener_routes.h"

#include "core/apicache/address.h"
#include "lib/base/format.h"

namespace core {

namespace {

// The endpoint reads no more of a body than this.
constexpr size_t kSocks5BodyLimit = 4096;

struct socks5Req {
  std::optional<bool> Enabled;
  std::optional<std::string> Addr;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("enabled", &socks5Req::Enabled), wire::field("addr", &socks5Req::Addr)};
  }
};

void socks5Handler(const ListenerDeps& d, const Request& req, Reply& rep) {
  socks5Req body;
  // The first JSON value within the first 4,096 bytes; a body that is not JSON is ignored, but
  // a member of the wrong type is refused rather than read as "off".
  std::string_view head(req.body.data(), std::min(req.body.size(), kSocks5BodyLimit));
  std::string badMember;
  if (auto err = wire::unmarshalFirst(head, body, &badMember); err && !badMember.empty()) {
    return writeJSON(rep, envelopeFail("参数格式不正确: " + badMember, badMember));
  }
  std::string addr = trimSpace(body.Addr.value_or(""));
  if (!addr.empty() && addr != d.config.current().Socks5Addr) {
    if (auto err = validSocks5Addr(addr)) return writeJSON(rep, envelopeFail(err.message(), "addr"));
    d.socks5.stop();
    d.config.change([&](Config& c) { c.Socks5Addr = addr; });
  }
  if (body.Enabled) d.config.change([&](Config& c) { c.Socks5Enabled = *body.Enabled; });
  Config cfg = d.config.current();
  if (cfg.Socks5Enabled) {
    if (auto err = d.socks5.start(cfg.Socks5Addr)) {
      d.config.change([](Config& c) { c.Socks5Enabled = false; });
      return writeJSON(rep, envelopeFail(base::strformat("端口 %s 无法监听（可能被占用）：%v", cfg.Socks5Addr, err), "addr"));
    }
  } else {
    d.socks5.stop();
  }
  d.config.save();
  writeJSON(rep, envelopeOK(toJson(socks5State(d.config.current(), d.socks5))));
}

// {"http", "socks", "socks5"}: the addresses another program can be pointed at, "" for a proxy
// that does not run (the extra listener while it is off).
void proxiesHandler(const ListenerDeps& d, const Request&, Reply& rep) {
  ProxyAddrs main = d.proxies ? d.proxies() : ProxyAddrs{};
  std::string extra = d.socks5.running() ? d.config.current().Socks5Addr : "";
  writeJSON(rep, toJson({{"http", main.http}, {"socks", main.socks}, {"socks5", extra}}));
}

}  // namespace

void registerListenerRoutes(Router& r, const ListenerDeps& d) {
  r.post("/v1/socks5", [d](const Request& req, Reply& rep) { socks5Handler(d, req, rep); });
  r.any("/v1/proxies", [d](const Request& req, Reply& rep) { proxiesHandler(d, req, rep); });
}

}  // namespace core
