// Traffic counters: bytes up and down, routed connections, relays in progress, and the rates
// the status endpoint shows. The counters are single atomic additions on the data path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "lib/base/json.h"
#include "lib/net/relay.h"

namespace core {

class Stats {
 public:
  std::atomic<int64_t> up{0};      // from local clients toward upstreams
  std::atomic<int64_t> down{0};    // from upstreams toward local clients
  std::atomic<int64_t> nconns{0};  // connections routed successfully
  std::atomic<int64_t> active{0};  // relays in progress

  // What a relay counts into: up, down and active.
  net::RelayCounters counters() { return {.up = &up, .down = &down, .active = &active}; }

  using Clock = std::chrono::steady_clock;

  // Rates over the time since the previous sample; a sample less than 0.5 s after it returns
  // the stored rates and moves nothing. The first sample only sets the baseline.
  std::pair<double, double> sample() { return sampleAt(Clock::now()); }
  std::pair<double, double> sampleAt(Clock::time_point now);
  // "active", "down_bytes", "down_rate", "nconns", "up_bytes", "up_rate" (all integers).
  wire::JsonMap snapshot();

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> lastAt_;
  int64_t lastUp_ = 0, lastDown_ = 0;
  double upRate_ = 0, downRate_ = 0;
};

}  // namespace core
