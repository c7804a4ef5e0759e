// The network loop: one io_context on one thread that carries every socket of the data plane.
// Nothing that blocks runs here; blocking work goes to the control pool.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "lib/net/asio.h"

namespace net {

class NetLoop {
 public:
  NetLoop();
  ~NetLoop();  // stops the loop and joins its thread
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void stop();
  // Lets the loop run until it has no work left (every task finished, nothing pending) and its
  // thread ends, for at most `limit`; false when work remains (the loop then keeps running).
  bool drain(std::chrono::milliseconds limit);
  // Stops the loop and joins its thread, leaving unfinished tasks in place (not destroyed).
  void halt();

  // Runs `fn` on the loop and blocks the calling (non-loop) thread until it has run.
  void runSync(std::function<void()> fn);

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> ranOut_;
  std::future<void> ranOutFuture_;
  std::thread thread_;
};

// Runs a coroutine on `ex` and blocks the calling thread (never the loop itself) until it
// finishes, returning its value. For the control pool and tests.
template <class T>
T runBlocking(Executor ex, Task<T> task);

}  // namespace net

#include "lib/net/loop_impl.h"
