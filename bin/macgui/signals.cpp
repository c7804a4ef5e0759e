#include "bin/macgui/signals.h"

#include <pthread.h>

namespace macgui {

SignalWaiter::SignalWaiter() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

bool SignalWaiter::wait() {
  int sig = 0;
  return sigwait(&set_, &sig) == 0;
}

}  // namespace macgui
