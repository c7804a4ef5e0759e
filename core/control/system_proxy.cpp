#include "core/control/system_proxy.h"

#include "core/sysproxy/sysproxy.h"

namespace core {

base::Error SystemProxy::set(const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lock(mu_);
  // Only before our first change: after it, what the system shows is ours.
  if (journal_.get(kJournalSystemProxy).is_null()) {
    if (auto before = captureSystemProxy(); !before.is_null()) journal_.put(kJournalSystemProxy, before);
  }
  return setSystemProxy(socksAddr, httpAddr);
}

base::Error SystemProxy::clear() {
  std::lock_guard lock(mu_);
  auto err = clearSystemProxy();
  journal_.put(kJournalSystemProxy, nullptr);
  return err;
}

}  // namespace core
