// The interrupt and termination signals, turned into an event one thread can wait for. A handler
// writes to a pipe (safe in a signal handler); wait() reads it. A mask alone would not do: the
// web engine's libraries start threads before main(), and those would take the signal.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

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

// Waits on its own thread for one signal and then runs `action` there. Destroying it stops the
// wait and joins the thread (after `action`, when it runs), so what `action` uses only has to
// outlive this object.
class SignalThread {
 public:
  SignalThread(SignalWaiter& signals, std::function<void()> action);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  std::stop_source stop_;
  std::thread thread_;  // last: starts once stop_ exists
};

}  // namespace macgui
