/*
 * Derives rates by comparing the running totals with a stored baseline that all callers share;
 * snapshot() samples too, so it can move that baseline for the others.
 */
#include "core/traffic/stats.h"

namespace core {

std::pair<double, double> Stats::sampleAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t u = up.load(), d = down.load();
  if (lastAt_) {
    double secs = std::chrono::duration<double>(now - *lastAt_).count();
    if (secs < 0.5) return {upRate_, downRate_};
    // 3,000,000 more bytes after 2 s give 1,500,000 bytes per second.
    upRate_ = static_cast<double>(u - lastUp_) / secs;
    downRate_ = static_cast<double>(d - lastDown_) / secs;
  }
  lastAt_ = now;
  lastUp_ = u;
  lastDown_ = d;
  return {upRate_, downRate_};
}

wire::JsonMap Stats::snapshot() {
  auto [ur, dr] = sample();
  return wire::JsonMap{{"active", active.load()},
                 {"down_bytes", down.load()},
                 {"down_rate", static_cast<int64_t>(dr)},
                 {"nconns", nconns.load()},
                 {"up_bytes", up.load()},
                 {"up_rate", static_cast<int64_t>(ur)}};
}

}  // namespace core
