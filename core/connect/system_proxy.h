// The system proxy as the control layer sets and clears it. The user's own settings, as found
// before our first change, are kept in the recovery journal while ours are in place (so a crash
// gives them back too), together with ours as they read after the change; clearing puts the
// user's settings back and forgets them. A setting the user changes while ours are in place is
// theirs from then on: it stays as they made it, and it is what a later clear puts back.
#pragma once

#include <mutex>
#include <string>

#include "core/recovery/journal.h"
#include "lib/base/result.h"

namespace core {

class SystemProxy {
 public:
  explicit SystemProxy(RecoveryJournal& journal) : journal_(journal) {}
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Blocking (runs the platform's commands); the failure of setSystemProxy.
  base::Error set(const std::string& socksAddr, const std::string& httpAddr);
  // Blocking; undoes set: the user's settings go back (restoreSystemProxy), or, when none could
  // be read before our change, the proxies are switched off (clearSystemProxy). Nothing runs
  // when ours are not in place. The failure of that step.
  base::Error clear();

 private:
  RecoveryJournal& journal_;
  std::mutex mu_;      // a capture and the change it precedes are one step
  bool ours_ = false;  // set has run and clear has not since
};

}  // namespace core
