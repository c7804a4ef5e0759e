// The system proxy as the control layer sets and clears it. The settings found before the first
// change are kept in the recovery journal while ours are in place, so a crash gives the user
// back their own; a clean clear switches the proxies off and forgets them.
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
  // Blocking; the failure of clearSystemProxy.
  base::Error clear();

 private:
  RecoveryJournal& journal_;
  std::mutex mu_;  // a capture and the change it precedes are one step
};

}  // namespace core
