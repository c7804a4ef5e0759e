#include "core/connect/system_proxy.h"

#include <utility>

#include "core/sysproxy/sysproxy.h"

namespace core {

base::Error SystemProxy::set(const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lock(mu_);
  // The user's settings as they are now; while ours are in place, only what the user has changed
  // since counts as new, the rest is what they had before our first change.
  wire::Json now = captureSystemProxy();
  wire::Json recorded = journal_.get(kJournalSystemProxy);
  wire::Json users = recorded.is_null() ? now : usersSettingsSince(recorded, now);
  // Recorded before the change: a crash from here on gives the user's settings back.
  if (!users.is_null()) journal_.put(kJournalSystemProxy, users);
  ours_ = true;
  auto err = setSystemProxy(socksAddr, httpAddr);
  if (!users.is_null()) journal_.put(kJournalSystemProxy, withOurSettings(users, captureSystemProxy()));
  return err;
}

base::Error SystemProxy::clear() {
  std::lock_guard lock(mu_);
  bool ours = std::exchange(ours_, false);
  wire::Json recorded = journal_.get(kJournalSystemProxy);
  if (!recorded.is_null()) {
    auto err = restoreSystemProxy(recorded);
    journal_.put(kJournalSystemProxy, nullptr);
    return err;
  }
  // Switching the proxies off undoes ours; where the user's settings are not known it is all we
  // can do, and where ours never went in place it would only lose theirs.
  return ours ? clearSystemProxy() : base::Error();
}

}  // namespace core
