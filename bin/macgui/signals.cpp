#include "bin/macgui/signals.h"

#include <fcntl.h>
#include <poll.h>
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

int SignalWaiter::wait(std::stop_token stop) {
  if (fds_[0] < 0) return 0;
  // A stop request writes to a pipe of this call, so poll() wakes for either.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return 0;
  int sig = 0;
  {
    int wakeWrite = wake[1];
    std::stop_callback onStop(stop, [wakeWrite] {
      char b = 0;
      (void)!::write(wakeWrite, &b, 1);
    });
    for (;;) {
      pollfd fds[2] = {{fds_[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      unsigned char b;
      ssize_t r = ::read(fds_[0], &b, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r == 1) sig = b;
      break;
    }
  }  // the callback is gone before its pipe is closed
  ::close(wake[0]);
  ::close(wake[1]);
  return sig;
}

SignalThread::SignalThread(SignalWaiter& signals, std::function<void()> action)
    : thread_([&signals, action = std::move(action), stop = stop_.get_token()] {
        if (signals.wait(stop)) action();
      }) {}

SignalThread::~SignalThread() {
  stop_.request_stop();
  thread_.join();
}

}  // namespace macgui
