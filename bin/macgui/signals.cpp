#include "bin/macgui/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace macgui {

namespace {
int writeEnd = -1;  // the pipe the handler writes to; set once before the handler is installed

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (writeEnd >= 0) (void)!::write(writeEnd, &b, 1);
  errno = saved;
}
}  // namespace

SignalWaiter::SignalWaiter() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);  // a full pipe must never block the handler
  writeEnd = fds_[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalWaiter::~SignalWaiter() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  writeEnd = -1;
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

bool SignalWaiter::wait() {
  if (fds_[0] < 0) return false;
  unsigned char b;
  for (;;) {
    ssize_t n = ::read(fds_[0], &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace macgui
