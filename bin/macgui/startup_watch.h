// Signals while the service starts. Start-up can take long (a broker that answers slowly, a busy
// port) or block for good (a FIFO named as the configuration file); an interrupt must still end
// the process promptly and leave nothing changed.
//
// A signal during start-up asks Service::Start to stop (through stop()). When Start has not
// returned `grace` later, a step that cannot be interrupted is under way: the watcher then ends
// the process itself with status 128 + the signal's number, after any step that must not be cut
// has finished, and never once start-up has begun TUN mode (the caller then shuts the started
// service down).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "bin/macgui/signals.h"
#include "core/start_stop.h"

namespace macgui {

class StartupWatch {
 public:
  StartupWatch(SignalWaiter& signals, std::chrono::milliseconds grace);
  ~StartupWatch();  // finish()
  StartupWatch(const StartupWatch&) = delete;
  StartupWatch& operator=(const StartupWatch&) = delete;

  core::StartStop& stop() { return stop_; }

  // Start has returned: stops watching (a later signal stays for the next SignalWaiter::wait)
  // and returns the signal that came while it ran, or 0.
  int finish();

 private:
  void watch();

  SignalWaiter& signals_;
  const std::chrono::milliseconds grace_;
  core::StartStop stop_;
  std::stop_source watching_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  int signal_ = 0;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace macgui
