#include "core/control/controller.h"

#include <boost/asio/post.hpp>
#include <thread>

#include "core/apicache/apicache.h"
#include "core/proxy/proxy.h"
#include "core/sysproxy/sysproxy.h"
#include "lib/base/log.h"

namespace core {

control::control(std::string cfgPath, Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool)
    : cfgPath_(std::move(cfgPath)), cfg_(std::move(cfg)), loop_(loop), pool_(pool) {
  ex_ = std::make_unique<exchanger>(cfg_, loop_, pool_);
}

control::~control() {
  loop_.runSync([&] {
    boost::system::error_code ignored;
    for (auto& ln : proxyListeners_) ln->close(ignored);
    if (s5Ln_) s5Ln_->close(ignored);
  });
}

Config control::currentConfig() const {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

void control::saveLocked() {
  (void)writeConfig(cfg_, cfgPath_);  // the settings in memory stay in force either way
  if (auto err = saveAPIState(cfg_)) base::logf("api cache: state write failed: %v", err);
}

void control::changeConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lock(cfgMu_);
  change(cfg_);
  saveLocked();
}

void control::saveConfig() {
  std::lock_guard lock(cfgMu_);
  saveLocked();
}

void control::changeModeInMemory(const std::string& mode) {
  {
    std::lock_guard lock(cfgMu_);
    cfg_.Mode = mode;
  }
  pushConfig();
}

void control::pushConfig() { ex_->updateConfig(currentConfig()); }

std::string control::controlURL() const { return "http://" + currentConfig().ControlAddr; }

void control::setShutdown(std::function<void()> fn) {
  std::lock_guard lock(shutdownMu_);
  shutdown_ = std::move(fn);
}

void control::serveSocksOn(net::tcp::acceptor ln) {
  auto shared = std::make_shared<net::tcp::acceptor>(std::move(ln));
  loop_.runSync([&] {
    proxyListeners_.push_back(shared);
    net::asio::co_spawn(loop_.executor(), serveSocks(shared, *ex_, stats_), net::asio::detached);
  });
}

void control::serveHTTPOn(net::tcp::acceptor ln) {
  auto shared = std::make_shared<net::tcp::acceptor>(std::move(ln));
  loop_.runSync([&] {
    proxyListeners_.push_back(shared);
    net::asio::co_spawn(loop_.executor(), serveHTTPProxy(shared, *ex_, stats_), net::asio::detached);
  });
}

void control::disconnectNow() {
  {
    std::lock_guard lock(connMu_);
    if (connRunning_ && !ex_->isDirect() && connCancel_) connCancel_->fire();
    connRunning_ = false;
  }
  if (ex_->isDirect())
    ex_->setConnected(false);
  else
    ex_->dropSession();
  (void)clearSystemProxy();
  stopTun();
}

// TUN mode arrives with its own package; until then the hooks only say what they would do.
void control::startTun() { base::logf("tun: global routing is not available in this build"); }
void control::stopTun() {}
void control::deactivateTun() {}

Handler control::routes() {
  std::map<std::string, Handler> table;
  auto bind = [this](void (control::*h)(const Request&, Reply&)) {
    return [this, h](const Request& req, Reply& rep) { (this->*h)(req, rep); };
  };
  table["/v1/status"] = bind(&control::statusHandler);
  table["/v1/connect"] = bind(&control::connectHandler);
  table["/v1/disconnect"] = bind(&control::disconnectHandler);
  table["/v1/quit"] = bind(&control::quitHandler);
  table["/v1/authenticate"] = bind(&control::authHandler);
  table["/v1/set_mode"] = bind(&control::setModeHandler);
  table["/v1/nodes"] = bind(&control::nodesHandler);
  table["/v1/select_node"] = bind(&control::selectNodeHandler);
  table["/v1/test_ip"] = bind(&control::testIPHandler);
  table["/v1/rules/update"] = bind(&control::rulesUpdateHandler);
  table["/v1/elevate"] = bind(&control::elevateHandler);
  table["/v1/socks5"] = bind(&control::socks5Handler);
  Handler fallback = bind(&control::guiHandler);
  return [table = std::move(table), fallback](const Request& req, Reply& rep) {
    auto it = table.find(req.path);
    (it == table.end() ? fallback : it->second)(req, rep);
  };
}

}  // namespace core
