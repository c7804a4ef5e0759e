#include "bin/macgui/startup_watch.h"

#include <unistd.h>

#include "lib/base/log.h"

namespace macgui {

StartupWatch::StartupWatch(SignalWaiter& signals, std::chrono::milliseconds grace)
    : signals_(signals), grace_(grace), thread_([this] { watch(); }) {}

StartupWatch::~StartupWatch() { finish(); }

int StartupWatch::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  watching_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return signal_;
}

void StartupWatch::watch() {
  int sig = signals_.wait(watching_.get_token());
  if (sig == 0) return;  // start-up ended first
  {
    std::unique_lock lock(mu_);
    signal_ = sig;
    if (finished_) return;
  }
  base::logf("start-up interrupted: stopping");
  stop_.request();
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, grace_, [&] { return finished_; })) return;
  }
  // Stuck in a step that cannot be interrupted. Nothing system-wide has changed before TUN mode
  // begins, and lockOut() waits for a file being replaced, so ending the process here leaves
  // everything as it was.
  if (!stop_.lockOut()) return;  // TUN mode has begun: start-up runs to its end
  base::logf("start-up did not stop within %v: exiting", grace_);
  ::_exit(128 + sig);
}

}  // namespace macgui
