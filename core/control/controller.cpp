#include "core/control/controller.h"

#include <boost/asio/post.hpp>
#include <thread>

#include "core/apicache/apicache.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace core {

control::control(std::string cfgPath, Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool)
    : cfgPath_(std::move(cfgPath)), cfg_(std::move(cfg)), loop_(loop), pool_(pool) {}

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

std::string control::controlURL() const { return "http://" + currentConfig().ControlAddr; }

void control::setShutdown(std::function<void()> fn) {
  std::lock_guard lock(shutdownMu_);
  shutdown_ = std::move(fn);
}

void control::disconnectNow() {
  std::lock_guard lock(connMu_);
  connRunning_ = false;
}

Handler control::routes() {
  std::map<std::string, Handler> table;
  auto bind = [this](void (control::*h)(const Request&, Reply&)) {
    return [this, h](const Request& req, Reply& rep) { (this->*h)(req, rep); };
  };
  table["/v1/status"] = bind(&control::statusHandler);
  table["/v1/quit"] = bind(&control::quitHandler);
  Handler fallback = bind(&control::guiHandler);
  return [table = std::move(table), fallback](const Request& req, Reply& rep) {
    auto it = table.find(req.path);
    (it == table.end() ? fallback : it->second)(req, rep);
  };
}

void control::statusHandler(const Request&, Reply& rep) {
  Config cfg = currentConfig();
  JsonMap connected{{"bridge", ""},   {"broker_ok", false},  {"broker_url", cfg.BrokerURL},
                    {"connected", false}, {"exit", ""},      {"uid", cfg.UID}};
  JsonMap rules{{"domains", 0}, {"ip_ranges", 0}, {"source", ""}, {"updated_at", "0001-01-01T00:00:00Z"}};
  JsonMap socks5{{"addr", cfg.Socks5Addr}, {"enabled", cfg.Socks5Enabled}, {"running", false}};
  JsonMap usage{{"active", 0}, {"down_bytes", 0}, {"down_rate", 0}, {"nconns", 0}, {"up_bytes", 0}, {"up_rate", 0}};
  JsonMap status{{"allow_lan", !cfg.BlockLAN},
                 {"api_email", cfg.APIEmail},
                 {"api_route", ""},
                 {"api_url", cfg.APIURL},
                 {"bypass_china", !cfg.ProxyChina},
                 {"connected", toJson(connected)},
                 {"control_url", "http://" + cfg.ControlAddr},
                 {"dns_upstream", cfg.DnsUpstream},
                 {"elevated", platform::isElevated()},
                 {"is_mobile", false},
                 {"kicked", ""},
                 {"mode", cfg.Mode},
                 {"rules", toJson(rules)},
                 {"socks5", toJson(socks5)},
                 {"socks_addr", cfg.SocksAddr},
                 {"usage", toJson(usage)}};
  writeJSON(rep, toJson(status));
}

void control::quitHandler(const Request&, Reply& rep) {
  disconnectNow();
  writeJSON(rep, toJson({{"ok", true}}));
  std::function<void()> fn;
  {
    std::lock_guard lock(shutdownMu_);
    fn = shutdown_;
  }
  if (!fn) return;
  // Later, so that this reply leaves before the server closes.
  boost::asio::post(pool_, [fn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fn();
  });
}

}  // namespace core
