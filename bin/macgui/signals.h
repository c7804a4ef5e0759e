// The interrupt and termination signals, turned into an event one thread can wait for. A handler
// writes to a pipe (safe in a signal handler); wait() reads it. A mask alone would not do: the
// web engine's libraries start threads before main(), and those would take the signal.
#pragma once

#include <stop_token>

namespace macgui {

class SignalWaiter {
 public:
  SignalWaiter();  // installs the handler for SIGINT and SIGTERM
  ~SignalWaiter();
  // Blocks until one of them arrives and returns its number; 0 when `stop` is requested first
  // (the signal, if any, stays for the next wait) or waiting failed.
  int wait(std::stop_token stop = {});

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace macgui
