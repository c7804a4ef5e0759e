#include "core/recovery/watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/recovery/journal.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace core {

namespace {

[[noreturn]] void watch(int fd, const std::string& journalPath) {
  // Its own session: the terminal's Ctrl-C or hang-up goes to the service, which cleans up
  // itself; the watcher only acts once the service is gone.
  ::setsid();
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  platform::closeDescriptorsExcept(fd);
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  restoreFromJournal(journalPath);
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

RecoveryWatcher RecoveryWatcher::start(const std::string& journalPath) {
  int fds[2];
  // Close-on-exec: no program the service starts may hold the write end and keep the watcher
  // waiting after the service is gone. (One thread: nothing can fork between the two calls.)
  if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    base::logf("recovery watcher: pipe: %s", std::strerror(errno));
    return {};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    base::logf("recovery watcher: fork: %s", std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[1]);
    watch(fds[0], journalPath);
  }
  ::close(fds[0]);
  RecoveryWatcher w;
  w.fd_ = fds[1];
  w.pid_ = pid;
  return w;
}

RecoveryWatcher::RecoveryWatcher(RecoveryWatcher&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pid_(std::exchange(o.pid_, -1)) {}

RecoveryWatcher& RecoveryWatcher::operator=(RecoveryWatcher&& o) noexcept {
  if (this != &o) {
    this->~RecoveryWatcher();
    fd_ = std::exchange(o.fd_, -1);
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

RecoveryWatcher::~RecoveryWatcher() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  fd_ = -1;
  pid_ = -1;
}

}  // namespace core
