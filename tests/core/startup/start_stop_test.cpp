/*
 * Checks the handshake between a stop request and start-up, which runs on another thread. A
 * request made before commit wins: sleeps end early and commit fails. After a successful commit
 * the request is ignored and lockOut fails. lockOut also has to wait for a step held by uncut, and
 * listenRetry has to give up on a request.
 */
#include "core/start_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/service.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"

using namespace std::chrono_literals;

TEST(StartStop, RequestStopsUntilStartUpCommits) {
  core::StartStop before;
  EXPECT_FALSE(before.stopped());
  before.request();
  EXPECT_TRUE(before.stopped());
  EXPECT_TRUE(before.sleepFor(10s));  // returns at once
  EXPECT_FALSE(before.commit());      // the step that changes the system must not begin

  core::StartStop after;
  ASSERT_TRUE(after.commit());
  after.request();
  EXPECT_FALSE(after.stopped());  // start-up runs to its end
  EXPECT_FALSE(after.lockOut());  // and cannot be cut
}

TEST(StartStop, RequestWakesASleeper) {
  core::StartStop stop;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = stop.sleepFor(60s); });
  // May run before the sleeper has begun to wait or after; the sleep must end early in both
  // orders.
  stop.request();
  sleeper.join();  // a minute unless the request wakes it
  EXPECT_TRUE(woke);
}

TEST(StartStop, LockOutWaitsForAnUncutStep) {
  core::StartStop stop;
  std::atomic<bool> stepDone{false};
  std::atomic<bool> lockedOut{false};
  // Declared outside the block so that it can be joined after the guard is gone; joining inside
  // would deadlock, as lockOut waits for that guard.
  std::thread locker;
  {
    auto uncut = stop.uncut();
    locker = std::thread([&] {
      EXPECT_TRUE(stop.lockOut());
      EXPECT_TRUE(stepDone.load()) << "locked out while a step that must not be cut was running";
      lockedOut = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(lockedOut.load());
    // Set while the guard is still held, so a locker let through by its release must see true.
    stepDone = true;
  }
  locker.join();
  EXPECT_TRUE(lockedOut.load());
}

TEST(StartStop, ListenRetryEndsWhenStopped) {
  net::NetLoop loop;
  // Holds the port for the whole test, so that each attempt to listen on it fails and only the
  // request can end the retries.
  auto busy = net::listenTcp(loop.executor(), "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string addr = net::endpointText(busy->local_endpoint());
  core::StartStop stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(200ms);
    stop.request();
  });
  auto ln = core::listenRetry(loop.executor(), addr, stop);  // 15 s of retries unless stopped
  asker.join();
  ASSERT_FALSE(ln.ok());
  EXPECT_TRUE(ln.error().is(core::errStartStopped()));
}
