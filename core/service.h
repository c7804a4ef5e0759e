// The running service: configuration loaded, control API listening, background work started.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/control/controller.h"
#include "core/control/router.h"
#include "core/control/server.h"
#include "core/start_stop.h"
#include "lib/base/result.h"
#include "lib/china/update.h"
#include "lib/net/loop.h"

namespace core {

// Listens on `addr`, retrying every 300 ms for up to 15 s; the last error when it never works,
// errStartStopped() as soon as `stop` is requested while it waits.
base::Result<net::tcp::acceptor> listenRetry(net::Executor ex, const std::string& addr, const StartStop& stop);
base::Result<net::tcp::acceptor> listenRetry(net::Executor ex, const std::string& addr);

class Service {
 public:
  // Loads the configuration (empty path: the default) and starts everything; a first start's
  // registration at the broker runs in the background once the control port is up. A stop
  // requested through `stop` before TUN mode starts ends start-up early with errStartStopped(),
  // the configuration file as loading left it (see loadConfig); from the start of TUN mode on,
  // start-up runs to its end.
  static base::Result<std::unique_ptr<Service>> Start(const std::string& cfgPath, StartStop& stop);
  static base::Result<std::unique_ptr<Service>> Start(const std::string& cfgPath);
  // Tears down in an order where nothing outlives what it uses: stop accepting, close the
  // connections in flight, let the network loop finish with them, then destroy.
  ~Service();

  // Stops TUN mode when it runs, then closes the control API's server and its connections.
  base::Error Stop();
  // Blocks until serving has ended and returns its outcome (ControlServer::errServerClosed()
  // after Stop or the controller's shut-down function).
  base::Error Wait();
  std::string ControlURL() const;

  Control& ctl() { return *ctl_; }
  const std::string& rulesDir() const { return rulesDir_; }

 private:
  Service() = default;

  // The threads first: everything below runs on them, so they are destroyed last.
  std::unique_ptr<net::NetLoop> loop_;
  std::unique_ptr<boost::asio::thread_pool> pool_;        // control requests
  std::unique_ptr<boost::asio::thread_pool> background_;  // tickers and downloads
  std::unique_ptr<boost::asio::thread_pool> accountPool_;  // requests that wait on the account service
  std::unique_ptr<Control> ctl_;
  std::unique_ptr<Router> routes_;
  std::unique_ptr<ControlServer> srv_;
  china::AutoUpdater rules_;
  std::string rulesDir_;

  // serveCh: room for one outcome.
  std::mutex serveMu_;
  std::condition_variable serveCv_;
  std::optional<base::Error> serveOutcome_;
};

}  // namespace core
