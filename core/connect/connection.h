// Connecting and disconnecting. A connect puts the selected node (or the relay network) in
// use; a disconnect undoes it at once. Concurrent connects share one run: a connect that finds
// one under way answers with its outcome. Nothing here holds a lock or a thread while it waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/connect/system_proxy.h"
#include "core/engine/exchanger.h"
#include "core/tunmode/tun_mode.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"

namespace core {

// Host (and port) of the what-is-my-IP service: DORVINET_IPINFO_HOST, else the build setting.
std::string ipInfoTarget();

// The answer of a connect that a disconnect (or the shut-down) has undone.
inline constexpr const char* kConnectCancelled = "连接已取消";

// What a connect and a disconnect ask of the account side.
struct ConnectionHooks {
  // Re-checks the selected node before a connect, a coroutine on the network loop (its account
  // calls go to the control pool; it holds no thread while it waits); "" when the connect may
  // go ahead, else the message for the user. `cancel` fires when a disconnect or the shut-down
  // undoes the connect: the check should then stop waiting (its answer no longer counts).
  // Empty: no check.
  std::function<net::Task<std::string>(net::EventPtr cancel)> recheck;
  // Runs (on the background executor) after every connect that succeeded and every
  // disconnect: the presence report.
  std::function<void()> changed;
};

class Connection {
 public:
  Connection(Exchanger& engine, TunMode& tun, SystemProxy& sysproxy, net::NetLoop& loop, net::Executor background);
  // Set once, before the first request.
  void setHooks(ConnectionHooks hooks) { hooks_ = std::move(hooks); }

  // The connect step (a coroutine on the network loop): "" when the connection is up (the node
  // answered a probe, or the relay network's loop runs and its attempt has ended or 12 s
  // passed), else a message for the user.
  net::Task<std::string> connect();
  // Ends any connection at once: relay loop stopped, session closed, the user's own system
  // proxy back (SystemProxy::clear), TUN stopped; a connect under way answers "连接已取消".
  // Blocking (it runs commands): call it from the control pool or the shut-down path.
  void disconnectNow();
  // The first half of disconnectNow, for shut-down: the connect under way and the relay loop
  // are stopped and the state cleared; the system proxy and TUN mode are left as they are.
  void abandon();
  // Whether a connect has been carried out and not undone.
  bool running() const;
  // The identifier of the node in use: the engine's node while a connect is in force in node
  // mode and the engine holds it connected; "" otherwise. Takes connMu, then the engine's lock.
  std::string nodeInUse() const;

 private:
  struct Attempt;
  // The connect step with the connection's token as it stood when the connect began.
  net::Task<std::string> runConnect(net::EventPtr cancel);
  // A failed connect gives its token up, unless a disconnect has already replaced it.
  void dropTokenLocked(const net::EventPtr& cancel);
  void reportChange();

  Exchanger& engine_;
  TunMode& tun_;
  SystemProxy& sysproxy_;
  net::NetLoop& loop_;
  net::Executor background_;
  ConnectionHooks hooks_;

  mutable std::mutex mu_;  // connMu
  bool running_ = false;   // connRunning
  // connCancel: the connection's token, from the start of a connect to the disconnect that
  // cancels it; it ends the re-check, the node probe or the relay loop under way.
  net::EventPtr cancel_;
  std::shared_ptr<Attempt> inflight_;
};

}  // namespace core
