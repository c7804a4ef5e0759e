/*
 * Checks that firing an event releases coroutines on the loop as well as plain threads, and that a
 * timed wait gives up with false yet succeeds once the event has fired.
 */
#include "lib/net/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/net/loop.h"

using namespace std::chrono_literals;

TEST(Event, FiredFromAnotherThreadWakesCoroutinesAndThreads) {
  net::NetLoop loop;
  auto ev = net::Event::create(loop.executor());
  std::thread firer([ev] {
    std::this_thread::sleep_for(50ms);
    ev->fire();
  });
  bool woke = net::runBlocking(loop.executor(), [ev]() -> net::Task<bool> {
    co_await ev->wait();
    co_return ev->fired();
  }());
  firer.join();
  EXPECT_TRUE(woke);
  // The event stays fired, so even a wait of zero succeeds.
  EXPECT_TRUE(ev->waitBlocking(0ms));
}

TEST(Event, WaitForTimesOut) {
  net::NetLoop loop;
  auto ev = net::Event::create(loop.executor());
  bool fired = net::runBlocking(loop.executor(), ev->waitFor(30ms));
  EXPECT_FALSE(fired);
  EXPECT_FALSE(ev->waitBlocking(10ms));
  ev->fire();
  EXPECT_TRUE(net::runBlocking(loop.executor(), ev->waitFor(10s)));
}
