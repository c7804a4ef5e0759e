// The ticker: when runs start, and what stopping waits for.
#include "lib/net/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "lib/net/event.h"

using namespace std::chrono_literals;

TEST(Ticker, TheFirstRunComesWhenStartSays) {
  boost::asio::thread_pool pool(1);
  std::atomic<int> runs{0};
  net::Ticker ticker;
  auto start = net::Clock::now();
  std::atomic<int64_t> firstAtMs{-1};
  ticker.start(
      pool.get_executor(), 1h,
      [&] {
        // The time is stored before the count goes up, so a thread that sees runs at 1 also finds
        // the time. Without a run it would stay at -1 and fail the check.
        firstAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start).count();
        runs.fetch_add(1);
      },
      50ms);
  for (int i = 0; i < 200 && runs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), 1) << "the first run comes after `first`, not after the hour's period";
  EXPECT_GE(firstAtMs.load(), 50);
  // The next run is an hour off and join waits for outstanding work, so the ticker is stopped
  // first.
  ticker.stop();
  pool.join();
}

TEST(Ticker, StopAndWaitWaitsForTheRunInProgressAndNoneStartsAfter) {
  // The run blocks one thread on the event; the second stays free for other work on the pool.
  boost::asio::thread_pool pool(2);
  net::Ticker ticker;
  std::atomic<bool> inRun{false}, runEnded{false};
  std::atomic<int> runs{0};
  auto release = net::Event::create(pool.get_executor());
  ticker.start(pool.get_executor(), 5ms, [&] {
    runs.fetch_add(1);
    inRun = true;
    release->waitBlocking(5s);  // a blocking wait, as a download on the control pool would
    runEnded = true;
  });
  for (int i = 0; i < 200 && !inRun.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inRun.load());
  // This thread will be held in stopAndWait, so another has to release the run, late enough for
  // the wait to have begun.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release->fire();
  });
  ticker.stopAndWait();
  EXPECT_TRUE(runEnded.load()) << "stopAndWait returned while the run was still going";
  int seen = runs.load();
  // Ten periods of 5ms, enough for a ticker that was still going to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), seen) << "a run started after the stop";
  releaser.join();
  pool.join();
}
