// The interrupt and termination signals, taken by one waiting thread instead of a handler.
#pragma once

#include <csignal>

namespace macgui {

class SignalWaiter {
 public:
  SignalWaiter();  // blocks SIGINT and SIGTERM for this thread and every thread started later
  // Blocks until one of them arrives; returns true (false if waiting failed).
  bool wait();

 private:
  sigset_t set_;
};

}  // namespace macgui
