#include "core/control/connection_routes.h"

#include "lib/base/log.h"
#include "lib/net/offload.h"

namespace core {

using namespace std::chrono_literals;

namespace {

net::Task<> connectHandler(ConnectionDeps d, const Request&, Reply& rep) {
  std::string msg = co_await d.connection.connect();
  if (!msg.empty()) {
    writeJSON(rep, toJson({{"ok", false}, {"error", msg}, {"msg", msg}}));
    co_return;
  }
  // Setting the system proxy and starting TUN mode run commands: on the pool, not the loop.
  Config cfg = d.config.current();
  TunMode* tun = &d.tun;
  SystemProxy* sysproxy = &d.sysproxy;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  std::function<void()> apply = [cfg, tun, sysproxy] {
    if (auto err = sysproxy->set(cfg.SocksAddr, cfg.HTTPAddr)) base::logf("set system proxy: %v", err);
    if (cfg.Mode == "tun") tun->start();
  };
  co_await net::offload<void>(d.pool, std::move(apply));
  writeJSON(rep, toJson({{"ok", true}}));
}

void disconnectHandler(const ConnectionDeps& d, const Request&, Reply& rep) {
  d.connection.disconnectNow();
  writeJSON(rep, toJson({{"ok", true}}));
}

void quitHandler(const QuitDeps& d, const Request&, Reply& rep) {
  d.connection.disconnectNow();
  writeJSON(rep, toJson({{"ok", true}}));
  auto fn = d.shutdownFn ? d.shutdownFn() : std::function<void()>();
  if (!fn) return;
  // Later, so that this reply leaves before the server closes.
  auto timer = std::make_shared<net::asio::steady_timer>(d.loop, 200ms);
  timer->async_wait([timer, fn](boost::system::error_code) { fn(); });
}

}  // namespace

void registerConnectionRoutes(Router& r, const ConnectionDeps& d) {
  r.postAsync("/v1/connect", [d](const Request& req, Reply& rep) { return connectHandler(d, req, rep); });
  r.post("/v1/disconnect", [d](const Request& req, Reply& rep) { disconnectHandler(d, req, rep); });
}

void registerQuitRoutes(Router& r, const QuitDeps& d) {
  r.post("/v1/quit", [d](const Request& req, Reply& rep) { quitHandler(d, req, rep); });
}

}  // namespace core
