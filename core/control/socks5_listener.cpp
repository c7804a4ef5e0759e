// The extra SOCKS5 listener: the main SOCKS5 handler on a second address, loopback only.
#include <cctype>

#include "core/apicache/address.h"
#include "core/control/controller.h"
#include "core/proxy/proxy.h"
#include "lib/base/log.h"
#include "lib/net/tcp.h"

namespace core {

base::Error validSocks5Addr(const std::string& addr) {
  auto hp = protocol::SplitHostPort(addr);
  if (!hp.ok) return base::Error::make("地址格式应为 127.0.0.1:端口");
  if (hp.host != "127.0.0.1") return base::Error::make("只能使用本机地址 127.0.0.1，避免被局域网访问");
  // The five-digit cap keeps std::stoi within int. "99999" is parsed and fails the range check;
  // "", "10a0" and "123456" leave port at 0, which fails it too.
  bool digits = !hp.port.empty() && hp.port.size() <= 5;
  for (char c : hp.port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  int port = digits ? std::stoi(hp.port) : 0;
  if (port < 1024 || port > 65535) return base::Error::make("端口范围为 1024-65535");
  return {};
}

// The address and enabled flag come from the config, running from the live listener, so the two
// can disagree.
JsonMap control::socks5State() const {
  Config cfg = currentConfig();
  bool running;
  {
    std::lock_guard lock(s5Mu_);
    running = s5Ln_ != nullptr;
  }
  return JsonMap{{"addr", cfg.Socks5Addr}, {"enabled", cfg.Socks5Enabled}, {"running", running}};
}

// Does nothing while a listener exists, even if the configured address has changed since; a caller
// changing the address must call socks5Stop first.
base::Error control::socks5Start() {
  std::lock_guard lock(s5Mu_);
  if (s5Ln_) return {};
  std::string addr = currentConfig().Socks5Addr;
  base::Error err;
  loop_.runSync([&] {
    auto ln = net::listenTcp(loop_.executor(), addr);  // once, no retries
    if (!ln) {
      err = ln.error();
      return;
    }
    s5Ln_ = std::make_shared<net::tcp::acceptor>(std::move(*ln));
    net::asio::co_spawn(loop_.executor(), serveSocks(s5Ln_, *ex_, stats_), net::asio::detached);
  });
  if (!err) base::logf("socks5 proxy listening at %s", addr);
  return err;
}

void control::socks5Stop() {
  std::lock_guard lock(s5Mu_);
  if (!s5Ln_) return;
  // Moving the pointer out leaves s5Ln_ null, so a later start binds anew, while the local keeps
  // the acceptor alive until it is closed on the loop.
  auto ln = std::move(s5Ln_);
  loop_.runSync([&] {
    boost::system::error_code ignored;
    ln->close(ignored);  // connections already accepted keep running
  });
  base::logf("socks5 proxy stopped");
}

namespace {
struct socks5Req {
  std::optional<bool> Enabled;
  std::optional<std::string> Addr;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("enabled", &socks5Req::Enabled), wire::field("addr", &socks5Req::Addr)};
  }
};
}  // namespace

void control::socks5Handler(const Request& req, Reply& rep) {
  socks5Req body;
  // An oversized body is not decoded: both fields stay unset and the current settings are applied
  // again.
  if (!req.bodyTooLarge && req.body.size() <= 4096) (void)wire::unmarshal(req.body, body);
  std::string addr = trimSpace(body.Addr.value_or(""));
  if (!addr.empty() && addr != currentConfig().Socks5Addr) {
    if (auto err = validSocks5Addr(addr)) return writeJSON(rep, envelopeFail(err.message(), "addr"));
    socks5Stop();
    changeConfig([&](Config& c) { c.Socks5Addr = addr; });
  }
  if (body.Enabled) changeConfig([&](Config& c) { c.Socks5Enabled = *body.Enabled; });
  Config cfg = currentConfig();
  if (cfg.Socks5Enabled) {
    if (auto err = socks5Start()) {
      // Switched back off so the config does not show as enabled a listener that could not bind.
      changeConfig([](Config& c) { c.Socks5Enabled = false; });
      return writeJSON(rep, envelopeFail(base::strformat("端口 %s 无法监听（可能被占用）：%v", cfg.Socks5Addr, err), "addr"));
    }
  } else {
    socks5Stop();
  }
  saveConfig();
  writeJSON(rep, envelopeOK(toJson(socks5State())));
}

}  // namespace core
