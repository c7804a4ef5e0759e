#include "lib/net/async_mutex.h"

#include <algorithm>

namespace net {

struct AsyncMutex::Waiter {
  explicit Waiter(AsyncMutex& m) : mutex(m), timer(m.ex_, TimePoint::max()) {}
  // A waiter whose coroutine is destroyed (loop shutting down) must not leave the lock stuck.
  ~Waiter() {
    if (granted && !taken) {
      mutex.unlock();
    } else if (!granted) {
      std::erase(mutex.waiters_, this);
    }
  }
  AsyncMutex& mutex;
  asio::steady_timer timer;
  bool granted = false;
  bool taken = false;
};

bool AsyncMutex::tryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (tryLock()) co_return Guard(this);
  Waiter w(*this);
  waiters_.push_back(&w);
  while (!w.granted) co_await w.timer.async_wait(useTuple);
  w.taken = true;
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the first waiter, so nobody can slip in before it wakes.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace net
