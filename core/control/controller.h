// The controller behind the control API: it owns the live configuration, the routing engine,
// the traffic counters and the extra SOCKS5 listener, and answers the endpoints. Handlers run on
// the control pool, several at once.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/control/http.h"
#include "core/engine/exchanger.h"
#include "core/traffic/stats.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"

namespace core {

class control {
 public:
  control(std::string cfgPath, Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool);
  ~control();

  // A copy of the configuration as in force.
  Config currentConfig() const;
  // Changes the configuration and writes it (file and API cache) under one lock, so two
  // requests never write at once or see a half-changed record.
  void changeConfig(const std::function<void(Config&)>& change);
  void saveConfig();
  std::string controlURL() const;
  void setShutdown(std::function<void()> fn);
  // The mode in force without writing the file (start-up without administrator rights).
  void changeModeInMemory(const std::string& mode);
  void startTunAtStart() { startTun(); }
  // The folder of the rule lists (the configuration folder).
  void setRulesDir(std::string dir) { rulesDir_ = std::move(dir); }

  exchanger& engine() { return *ex_; }
  stats& counters() { return stats_; }

  // Starts a proxy's accept loop on the network loop.
  void serveSocksOn(net::tcp::acceptor ln);
  void serveHTTPOn(net::tcp::acceptor ln);

  // Ends any connection at once: relay loop stopped, session closed, system proxy cleared,
  // TUN stopped. Used by the disconnect and quit endpoints and at shut-down.
  void disconnectNow();

  // The extra SOCKS5 listener.
  base::Error socks5Start();
  void socks5Stop();
  JsonMap socks5State() const;

  // The connect step behind /v1/connect: "" when the connection is up, else a message for the user.
  std::string connectNode();

  // The route table (exact paths; "/" takes every other path).
  Handler routes();

  void statusHandler(const Request& req, Reply& rep);
  void connectHandler(const Request& req, Reply& rep);
  void disconnectHandler(const Request& req, Reply& rep);
  void quitHandler(const Request& req, Reply& rep);
  void authHandler(const Request& req, Reply& rep);
  void setModeHandler(const Request& req, Reply& rep);
  void nodesHandler(const Request& req, Reply& rep);
  void selectNodeHandler(const Request& req, Reply& rep);
  void testIPHandler(const Request& req, Reply& rep);
  void rulesUpdateHandler(const Request& req, Reply& rep);
  void elevateHandler(const Request& req, Reply& rep);
  void socks5Handler(const Request& req, Reply& rep);
  void guiHandler(const Request& req, Reply& rep);

 private:
  void saveLocked();
  // Hands the current configuration to the routing engine.
  void pushConfig();
  std::string recheckSelectedNode();
  void startTun();
  void stopTun();
  void deactivateTun();

  const std::string cfgPath_;
  std::string rulesDir_;
  mutable std::mutex cfgMu_;
  Config cfg_;
  net::NetLoop& loop_;
  boost::asio::thread_pool& pool_;
  stats stats_;
  std::unique_ptr<exchanger> ex_;

  std::mutex shutdownMu_;
  std::function<void()> shutdown_;

  std::mutex connMu_;
  bool connRunning_ = false;
  net::EventPtr connCancel_;

  mutable std::mutex s5Mu_;
  std::shared_ptr<net::tcp::acceptor> s5Ln_;
  std::vector<std::shared_ptr<net::tcp::acceptor>> proxyListeners_;

  std::mutex acctNodesMu_;
  std::vector<protocol::NodeDescriptor> acctNodes_;
};

// The lock rule: "" when the node may be used, else the message for the user.
std::string nodeLockMsg(const protocol::NodeDescriptor& n);
// The extra listener's address: 127.0.0.1 and a port from 1024 to 65535.
base::Error validSocks5Addr(const std::string& addr);
// Host (and port) of the what-is-my-IP service: DORVINET_IPINFO_HOST, else the build setting.
std::string ipInfoTarget();

}  // namespace core
