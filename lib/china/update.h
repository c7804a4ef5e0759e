// Keeping the rule set fresh: the lists cached in the rules directory, their download from
// public sources, and the daily background update.
//
// The rules directory holds two cache files, verbatim copies of the downloaded lists. The
// modification time of the domain file is both the date of the cached rule set and the marker
// of whether today's update has been done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/net/asio.h"
#include "lib/net/context.h"

namespace china {

inline constexpr const char* kDomainCacheFile = "china-domains.txt";
inline constexpr const char* kIPCacheFile = "china-ips.txt";
// Lists with fewer rules than these are taken for broken, cached or downloaded.
inline constexpr int64_t kMinDomains = 50000;
inline constexpr int64_t kMinIPRanges = 3000;

// Installs the lists cached in `dir` when both files can be read and hold enough rules.
// Errors: "china: no cached rules", "china: cached rules look truncated (D domains, R ranges)".
base::Error LoadCached(const std::string& dir);

struct UpdateResult {
  bool changed = false;  // the downloaded lists differ from the cached ones
  base::Error error;
};

// Downloads both lists (first good answer of each source list), checks them, rewrites both cache
// files in `dir` and installs the new rule set. Updates are serialised: a second caller waits
// for the first to finish. Blocks for up to the context's deadline: call it from the control
// pool, never from the network loop. A failed update leaves the rule set in use and the cache
// files as they were, except when the domain file was written and the IP file then could not be.
UpdateResult Update(const net::Context& ctx, const std::string& dir);

// Receives one finished log line (without time prefix).
using LogFunc = std::function<void(const std::string& line)>;

struct AutoUpdateTiming {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(20);
  std::chrono::milliseconds period = std::chrono::hours(1);
  std::chrono::milliseconds updateLimit = std::chrono::seconds(180);  // deadline of each update
};

// The running background update; destroying it (or stop()) ends the task: the timer is cancelled,
// an update in flight is cancelled and waited for. Destroy it before the executor's pool, and
// never from inside the log function.
class AutoUpdater {
 public:
  struct State;
  AutoUpdater() = default;
  explicit AutoUpdater(std::shared_ptr<State> state) : state_(std::move(state)) {}
  AutoUpdater(AutoUpdater&&) = default;
  AutoUpdater& operator=(AutoUpdater&& other) noexcept;
  ~AutoUpdater() { stop(); }

  void stop();
  // Waits until the lists in use at start are in place, at most `limit`; false when they are not.
  bool waitLoaded(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<State> state_;
};

// Installs the cached lists when they are sound and logs which lists are in use, at once on
// `executor` and without waiting for that (until then a lookup uses the built-in lists); then
// starts the background update there: a first check after timing.firstCheck,
// then one per timing.period; a check downloads only when the cached domain file is not from
// today (local time), so at most one update succeeds per day and a failed one is retried on
// every later check.
AutoUpdater StartAutoUpdate(const std::string& dir, LogFunc log, net::Executor executor,
                            AutoUpdateTiming timing = {});

}  // namespace china
