/*
 * Runs the io_context on its own thread; a work guard keeps it going until stop() cuts it short or
 * drain() lets it run dry.
 */
#include "lib/net/loop.h"

#include <future>

namespace net {

NetLoop::NetLoop()
    : work_(ctx_.get_executor()), ranOutFuture_(ranOut_.get_future()), thread_([this] {
        ctx_.run();
        ranOut_.set_value();
      }) {}

NetLoop::~NetLoop() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetLoop::stop() {
  work_.reset();
  ctx_.stop();
}

bool NetLoop::drain(std::chrono::milliseconds limit) {
  work_.reset();
  // After a timeout the guard stays released, so the loop still ends once its work runs out.
  if (ranOutFuture_.wait_for(limit) != std::future_status::ready) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void NetLoop::halt() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetLoop::runSync(std::function<void()> fn) {
  // Waiting here for a posted handler would block the loop forever.
  if (onLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(ctx_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace net
