// The routing engine: for every proxied connection it decides the way (direct, the node in use,
// or the relay network) and opens it. It also holds the relay network's state and the table of
// client connections in flight.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/engine/broker_probe.h"
#include "core/config/config.h"
#include "core/engine/upstream.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/result.h"
#include "lib/jrpc/client.h"
#include "lib/net/bind_target.h"
#include "lib/net/conn_table.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/owned.h"
#include "lib/net/tcp.h"
#include "lib/protocol/records.h"

namespace mux {
class Session;
}

namespace core {

class Exchanger {
 public:
  using LogFn = std::function<void(const std::string&)>;

  Exchanger(Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool, LogFn log = {});

  // Installs a new copy of the configuration, and with it where direct and node sockets leave
  // from: LocalBindIP tied to the interface that carries it (the address alone when no
  // interface does; nothing when LocalBindIP is empty or no address).
  void updateConfig(const Config& cfg);
  Config currentCfg() const;
  bool isDirect() const;
  protocol::NodeDescriptor directNodeInfo() const;
  void setConnected(bool connected);
  bool connected() const;

  bool bypass(const std::string& host) const;
  static bool isLoopbackHost(std::string_view host);
  std::optional<net::BindTarget> localBindFor(std::string_view target) const;

  // Direct TCP (10 s to connect, 30 s keep-alive), bound to the physical interface in TUN mode.
  net::Task<base::Result<net::StreamPtr>> dialPlain(std::string target);
  // Through the node in use (30 s for the dial), abandoned when `cancel` fires (default: at
  // shut-down).
  net::Task<base::Result<net::StreamPtr>> dialDirect(std::string target, net::EventPtr cancel = nullptr);
  // The routing decision; no fallback: a failure on the chosen way is the result.
  net::Task<base::Result<Upstream>> route(std::string host, std::string target);

  // The proxies' client connections in flight: a handler owns its client as
  // net::Owned(client, ex.clients()) for its whole life.
  net::ConnTable& clients() { return clients_; }
  // Closes every tracked client connection (safe from any thread).
  void closeActiveConns();
  size_t trackedConns() const;
  // Blocks until every handler that tracked a connection has let go of it (closed ones too),
  // for at most `limit`; false when some have not. Never call it on the network loop.
  bool waitNoConns(std::chrono::milliseconds limit) const;

  // "bridge", "broker_ok", "broker_url" (without its password), "connected", "exit", "uid";
  // "broker_ok" is the last reachability probe's answer (BrokerProbe): it never waits.
  wire::JsonMap status();

  // Fires (at once) when the current session has closed; already fired without one.
  net::EventPtr sessDied();
  // Fires when the connect loop's attempt in progress (or, between attempts, its next one) has
  // ended, whether it got a session or not, and when the loop ends.
  net::EventPtr attemptEnded();

  // Shut-down: broker calls (the status's reachability probe too) and dials through the node in
  // flight are abandoned, later ones fail at once. Safe from any thread; cannot be undone.
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // A fresh broker client, or none in node mode.
  std::unique_ptr<jrpc::Client> brokerClient() const;

  // ---- the relay network ----
  // Blocking (broker calls): run on the control pool.
  base::Error authenticate();
  base::Error refreshRoutes();
  base::Result<std::vector<protocol::NodeDescriptor>> fetchNodes();
  // Coroutines on the network loop.
  // One attempt: authenticate, get the routes, dial the first bridge and put a new session in
  // place, unless `cancel` fired meanwhile (errCanceled).
  net::Task<base::Error> establish(net::EventPtr cancel = nullptr);
  net::Task<> connectLoop(net::EventPtr cancel);
  // A stream to `target` through the granted exit, its handshake done (10 s to open, 10 s for
  // the exit's answer). A stream whose handshake fails is closed before the error is returned.
  struct ExitStream {
    net::Owned<net::Stream> stream;
    protocol::ExitDescriptor exit;
  };
  net::Task<base::Result<ExitStream>> streamFor(std::string target);
  // Closes and drops the session (disconnection); clears `connected`.
  void dropSession();

  net::NetLoop& loop() { return loop_; }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  template <class... A>
  void logf(std::string_view fmt, const A&... args) const {
    std::string line = base::strformat(fmt, args...);
    if (log_)
      log_(line);
    else
      base::stdlog().print(line);
  }
  void installSession(std::shared_ptr<mux::Session> sess);
  void endAttempt();

  net::NetLoop& loop_;
  boost::asio::thread_pool& pool_;
  LogFn log_;
  BrokerProbe brokerProbe_{pool_};

  mutable std::shared_mutex mu_;
  Config cfg_;
  // LocalBindIP with the interface that carries it, found when the configuration is installed.
  std::optional<net::BindTarget> bind_;
  protocol::Token token_;
  protocol::RouteResponse routes_;
  std::shared_ptr<mux::Session> sess_;
  net::EventPtr attemptEnded_;
  bool connected_ = false;
  bool directMode_ = false;
  protocol::NodeDescriptor directNode_;

  std::atomic<bool> stopping_{false};
  net::EventPtr stop_;  // fired by stop()

  net::ConnTable clients_;
};

}  // namespace core
