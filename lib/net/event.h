// A one-shot event ("signal"): fired once, awaited by any number of coroutines on the network
// loop and waited for by threads of the control pool. fire() may be called from any thread. It
// is the network loop's face of a cancellation token (base::Cancel): firing the event cancels
// the token and cancelling the token fires the event, so a blocking call elsewhere (an HTTP
// request) ends with the same token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/cancel.h"
#include "lib/net/asio.h"

namespace net {

class Event : public std::enable_shared_from_this<Event> {
  struct Key {};

 public:
  // `ex` is the executor whose coroutines await the event (the network loop). Events are always
  // shared, so a fire() from another thread can never outlive them.
  static std::shared_ptr<Event> create(Executor ex) { return create(std::move(ex), base::Cancel::make()); }
  // The event of an existing token: it fires when the token is cancelled.
  static std::shared_ptr<Event> create(Executor ex, base::CancelPtr token);
  Event(Key, Executor ex, base::CancelPtr token);

  void fire() { token_->cancel(); }
  bool fired() const { return token_->cancelled(); }
  // The token behind the event, for what is not a coroutine on the loop.
  const base::CancelPtr& token() const { return token_; }

  // Coroutine wait; must run on the event's executor.
  Task<> wait();
  // Returns true when the event fired, false when `d` passed first.
  Task<bool> waitFor(Clock::duration d);

  // Blocking wait for threads outside the network loop; true when fired.
  bool waitBlocking(std::optional<Clock::duration> limit = std::nullopt);

  // Callback form of wait() for helpers that watch an event only while their own operation runs:
  // `fn` runs once on the event's executor, with true when the event fired, or with false when
  // `stop` was emitted first. The signal behind `stop` must live until `fn` has run. Call it on
  // the event's executor.
  void asyncWait(asio::cancellation_slot stop, std::function<void(bool)> fn);

 private:
  struct Watcher;
  void arm(std::shared_ptr<Watcher> w);

  base::CancelPtr token_;
  base::Cancel::Hook wake_;   // cancels timer_ on its executor once the token is cancelled
  asio::steady_timer timer_;  // never expires by itself; cancelled to wake the waiters
};

using EventPtr = std::shared_ptr<Event>;

// Sleeps on the network loop; returns false when cancelled.
Task<bool> sleepFor(Clock::duration d);

}  // namespace net
