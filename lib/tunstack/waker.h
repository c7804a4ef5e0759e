// A wake-up for the one coroutine that waits on a condition of the stack. wake() only queues
// the waiter's resumption on the executor (it never runs the waiter inline), so lwIP callbacks
// may call it: the waiting coroutine resumes after the callback has returned to lwIP.
#pragma once

#include <optional>

#include "lib/net/asio.h"

namespace tunstack {

class Waker {
 public:
  explicit Waker(net::Executor ex) : timer_(std::move(ex)) { timer_.expires_at(net::TimePoint::max()); }

  void wake() { timer_.cancel(); }
  // Waits until wake() or until `stop` is emitted (a deadline); the caller re-checks its
  // condition either way.
  net::Task<> wait(net::asio::cancellation_slot stop) {
    co_await timer_.async_wait(net::asio::bind_cancellation_slot(stop, net::useTuple));
  }
  net::Task<> wait() { co_await timer_.async_wait(net::useTuple); }
  // Waits until wake() or until `at`.
  net::Task<> waitUntil(net::TimePoint at) {
    timer_.expires_at(at);
    co_await timer_.async_wait(net::useTuple);
    timer_.expires_at(net::TimePoint::max());
  }

 private:
  net::asio::steady_timer timer_;
};

}  // namespace tunstack
