// Global routing (TUN mode) as the control layer sees it: start, stop, and deactivate (routes
// and DNS off, device kept). Serialised with each other, so overlapping requests never create
// two runners or stop one that is being created. Every failure is logged, never returned: the
// callers answer as if TUN mode had started.
//
// LocalBindIP (the physical address the engine ties its direct and node sockets to) is set only
// while the tunnel's routes are in place: from just before they go on until they are off again.
// A failed start, a switch to smart mode (which keeps the runner, routes off) and a stop all
// clear it, so a kept runner changes nothing in smart mode.
//
// While a runner exists a network watcher follows the physical network: when the default
// gateway or the physical address changes (another Wi-Fi, a cable plugged in), the node's host
// routes move to the new gateway and LocalBindIP to the new address, so new connections work
// without a restart. The watcher ends with the runner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config_store.h"
#include "core/recovery/journal.h"
#include "core/tunroute/netwatch.h"
#include "core/tunroute/physical.h"
#include "core/tunroute/runner.h"
#include "lib/base/result.h"
#include "lib/net/loop.h"

namespace core {

class TunMode {
 public:
  // The runner's packet bridge runs on `loop`; `config` gets LocalBindIP while the routes are on;
  // `journal` has the routes and DNS in place while there are any.
  TunMode(ConfigStore& config, net::NetLoop& loop, RecoveryJournal& journal);
  ~TunMode();  // stops (the loop must still run)
  TunMode(const TunMode&) = delete;
  TunMode& operator=(const TunMode&) = delete;

  // Starts TUN mode, or re-activates a runner that exists (with the physical address found now).
  // Blocking: never on the network loop.
  void start();
  // Stops and drops the runner, if any, and clears LocalBindIP. Blocking, like start().
  void stop();
  // Takes routes and DNS away from a runner that exists, keeping it for a later start, and
  // clears LocalBindIP.
  void deactivate();

 private:
  base::Result<std::unique_ptr<TunRunner>> startTun2Socks(const std::string& socksAddr, const std::string& dnsUpstream,
                                                          std::vector<std::string> bypassIPs);
  void stopLocked();
  // Sets LocalBindIP ("" clears it) and hands the configuration to the engine.
  void bindToPhysical(const std::string& ip);
  // The watcher's call once routing messages have settled; `generation` tells a watcher that
  // outlived its runner from the current one.
  void followNetwork(uint64_t generation);

  ConfigStore& config_;
  net::NetLoop& loop_;
  RecoveryJournal& journal_;
  std::mutex mu_;
  std::unique_ptr<TunRunner> runner_;
  PhysicalPath path_;  // what the runner's routes and LocalBindIP were made for
  bool lostLogged_ = false;
  std::unique_ptr<NetWatcher> watcher_;
  uint64_t watchGeneration_ = 0;
};

}  // namespace core
