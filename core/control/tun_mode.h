// Global routing (TUN mode) as the control layer sees it: start, stop, and deactivate (routes
// and DNS off, device kept). Serialised with each other.
#pragma once

#include <mutex>

namespace core {

class TunMode {
 public:
  // Starts TUN mode, or re-activates a runner that exists.
  void start();
  // Stops and drops the runner, if any.
  void stop();
  // Takes routes and DNS away from a runner that exists, keeping it for a later start.
  void deactivate();

 private:
  std::mutex mu_;
};

}  // namespace core
