// The extra SOCKS5 listener: the main SOCKS5 handler on a second address, loopback only.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/engine/exchanger.h"
#include "core/traffic/stats.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/net/loop.h"

namespace core {

// The listener's address: 127.0.0.1 and a port from 1024 to 65535.
base::Error validSocks5Addr(const std::string& addr);

class ExtraListener {
 public:
  ExtraListener(net::NetLoop& loop, Exchanger& engine, Stats& counters)
      : loop_(loop), engine_(engine), counters_(counters) {}
  ~ExtraListener() { stop(false); }

  // Listens on `addr` once (no retries) unless already listening; serves it on the network loop.
  base::Error start(const std::string& addr);
  // Closes the listener; connections already accepted keep running.
  void stop() { stop(true); }
  bool running() const;

 private:
  void stop(bool log);

  net::NetLoop& loop_;
  Exchanger& engine_;
  Stats& counters_;
  mutable std::mutex mu_;  // s5Mu
  std::shared_ptr<net::tcp::acceptor> ln_;
};

// {"addr", "enabled", "running"}: the configured address and switch, and whether it listens.
wire::JsonMap socks5State(const Config& cfg, const ExtraListener& listener);

}  // namespace core
