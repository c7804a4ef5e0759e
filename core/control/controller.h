// The controller behind the control API: it owns the live configuration and answers the
// endpoints. Handlers run on the control pool, several at once.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/config/config.h"
#include "core/control/http.h"
#include "lib/net/loop.h"

namespace core {

class control {
 public:
  control(std::string cfgPath, Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool);

  // A copy of the configuration as in force.
  Config currentConfig() const;
  // Changes the configuration and writes it (file and API cache) under one lock, so two
  // requests never write at once or see a half-changed record.
  void changeConfig(const std::function<void(Config&)>& change);
  // Writes the configuration as it is.
  void saveConfig();

  std::string controlURL() const;
  void setShutdown(std::function<void()> fn);

  // Ends any connection at once: used by the disconnect and quit endpoints and at shut-down.
  void disconnectNow();

  // The route table (exact paths; "/" takes every other path).
  Handler routes();

  void statusHandler(const Request& req, Reply& rep);
  void quitHandler(const Request& req, Reply& rep);
  void guiHandler(const Request& req, Reply& rep);

 private:
  void saveLocked();

  const std::string cfgPath_;
  mutable std::mutex cfgMu_;
  Config cfg_;
  net::NetLoop& loop_;
  boost::asio::thread_pool& pool_;
  std::mutex shutdownMu_;
  std::function<void()> shutdown_;
  std::mutex connMu_;
  bool connRunning_ = false;
};

}  // namespace core
