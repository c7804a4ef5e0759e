/*
 * Checks how byte counters turn into rates and into a JSON snapshot. The rate tests pass in
 * made-up times instead of sleeping, so the expected values are exact.
 */
#include "core/traffic/stats.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Stats, RatesOverTheSampleInterval) {
  core::Stats st;
  auto t0 = core::Stats::Clock::now();
  EXPECT_EQ(st.sampleAt(t0), std::make_pair(0.0, 0.0));  // the first sample only sets the baseline
  st.down += 1000000;
  st.up += 2047;
  // 1000000 bytes over 2 s give 500000 down, and 2047 give 1023.5 up, fraction kept.
  auto rates = st.sampleAt(t0 + 2s);
  EXPECT_EQ(rates.second, 500000.0);
  EXPECT_EQ(rates.first, 1023.5);
  // 0.2 s later: the same rates, and the baseline does not move.
  st.down += 5000000;
  EXPECT_EQ(st.sampleAt(t0 + 2200ms), rates);
  // Measured from the 2 s baseline: 5000000 bytes over 1 s.
  auto later = st.sampleAt(t0 + 3s);
  EXPECT_EQ(later.second, 5000000.0);
}

TEST(Stats, SnapshotDropsTheFraction) {
  core::Stats st;
  st.sample();
  st.up += 1;
  st.nconns += 3;
  auto snap = st.snapshot();
  EXPECT_EQ(snap["up_bytes"], 1);
  EXPECT_EQ(snap["nconns"], 3);
  EXPECT_EQ(snap["active"], 0);
  EXPECT_TRUE(snap["up_rate"].is_number_integer());
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "down_bytes", "down_rate", "nconns", "up_bytes", "up_rate"}));
}
