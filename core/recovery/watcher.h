// A small process that outlives this one: forked at the very start, while the process has one
// thread, it waits for this process to end — a clean exit, a crash, SIGKILL — and then puts back
// whatever the recovery journal still records (after a clean shut-down there is nothing).
#pragma once

#include <string>
#include <sys/types.h>

namespace core {

class RecoveryWatcher {
 public:
  // Starts the watcher for the journal at `journalPath`. Must be called before any thread
  // starts. When the fork fails it is logged and the handle is empty: the next start still
  // restores what a crash leaves.
  static RecoveryWatcher start(const std::string& journalPath);

  RecoveryWatcher() = default;
  RecoveryWatcher(RecoveryWatcher&& o) noexcept;
  RecoveryWatcher& operator=(RecoveryWatcher&& o) noexcept;
  // Lets the watcher go (it then finds no journal after a clean shut-down and ends) and reaps it.
  ~RecoveryWatcher();

  pid_t pid() const { return pid_; }

 private:
  int fd_ = -1;  // the write end: its close, by us or by the kernel, wakes the watcher
  pid_t pid_ = -1;
};

}  // namespace core
