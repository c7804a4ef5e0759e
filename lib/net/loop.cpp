#include "lib/net/loop.h"

#include <future>

namespace net {

NetLoop::NetLoop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}

NetLoop::~NetLoop() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetLoop::stop() {
  work_.reset();
  ctx_.stop();
}

void NetLoop::runSync(std::function<void()> fn) {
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
