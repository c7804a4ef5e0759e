// A lock for coroutines on one executor (the network loop): lock() suspends instead of blocking
// the thread, and waiters get the lock in the order they asked for it. Used to keep whole frames
// of different writers from interleaving on one connection. Not thread-safe: every call must run
// on the executor it was made with.
#pragma once

#include <deque>
#include <utility>

#include "lib/net/asio.h"

namespace net {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(Executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock, waiting behind earlier callers. Free lock: no suspension, no allocation.
  Task<Guard> lock();
  bool tryLock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  struct Waiter;
  Executor ex_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace net
