#include "lib/net/context_watch.h"

#include <gtest/gtest.h>

#include "lib/net/event.h"
#include "lib/net/loop.h"

using namespace std::chrono_literals;

// asyncWait: fires once with true, or with false when stopped first; other waiters' wake-ups
// (waitFor timing out) do not end it.
TEST(Event, AsyncWaitFiresOrStops) {
  net::NetLoop loop;
  auto ev = net::Event::create(loop.executor());
  std::vector<int> calls;
  net::asio::cancellation_signal stopA, stopB;
  loop.runSync([&] {
    ev->asyncWait(stopA.slot(), [&](bool fired) { calls.push_back(fired ? 1 : 0); });
    ev->asyncWait(stopB.slot(), [&](bool fired) { calls.push_back(fired ? 11 : 10); });
  });
  EXPECT_FALSE(net::runBlocking(loop.executor(), ev->waitFor(20ms)));  // wakes the shared timer
  loop.runSync([&] { stopB.emit(net::asio::cancellation_type::all); });
  std::this_thread::sleep_for(20ms);
  ev->fire();
  std::this_thread::sleep_for(50ms);
  loop.runSync([&] {});
  EXPECT_EQ(calls, (std::vector<int>{10, 1}));
  // On an event that has fired already the callback still comes, once.
  calls.clear();
  net::asio::cancellation_signal stopC;
  loop.runSync([&] { ev->asyncWait(stopC.slot(), [&](bool fired) { calls.push_back(fired ? 21 : 20); }); });
  loop.runSync([&] {});
  EXPECT_EQ(calls, (std::vector<int>{21}));
}

// A loop torn down with a wait still pending destroys that wait first; whoever owns the stop
// signal may emit it later, on its own way out (a coroutine frame destroyed by the same
// tear-down), and that must find nothing to touch.
TEST(Event, StopEmittedAfterTheLoopDroppedThePendingWait) {
  net::asio::cancellation_signal stop;  // outlives the loop, as a frame destroyed after it would
  bool called = false;
  {
    net::asio::io_context ioc;
    auto ev = net::Event::create(ioc.get_executor());
    ev->asyncWait(stop.slot(), [&](bool) { called = true; });
  }
  stop.emit(net::asio::cancellation_type::all);
  EXPECT_FALSE(called);
}

TEST(ContextWatch, DeadlineCancelAndStop) {
  net::NetLoop loop;
  int ended = 0;
  // Deadline.
  loop.runSync([&] {
    auto w = std::make_shared<net::ContextWatch>(loop.executor(), net::Context::withTimeout(30ms), [&] { ++ended; });
    net::asio::co_spawn(loop.executor(), [w]() -> net::Task<> {
      co_await net::sleepFor(80ms);
      EXPECT_TRUE(w->reason().is(net::errTimeout()));
    }, net::asio::detached);
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ended, 1);
  // Cancel event, fired from another thread.
  auto cancel = net::Event::create(loop.executor());
  std::shared_ptr<net::ContextWatch> w;
  loop.runSync([&] { w = std::make_shared<net::ContextWatch>(loop.executor(), net::Context{std::nullopt, cancel}, [&] { ++ended; }); });
  cancel->fire();
  std::this_thread::sleep_for(50ms);
  loop.runSync([&] {
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(w->reason().is(net::errCanceled()));
    w.reset();
  });
  // A watch destroyed before the end never calls back; an ended context is reported at once.
  auto cancel2 = net::Event::create(loop.executor());
  loop.runSync([&] {
    net::ContextWatch gone(loop.executor(), net::Context{net::Clock::now() + 30ms, cancel2}, [&] { ++ended; });
  });
  cancel2->fire();
  std::this_thread::sleep_for(80ms);
  loop.runSync([&] {
    net::ContextWatch already(loop.executor(), net::Context{std::nullopt, cancel2}, [&] { ++ended; });
    EXPECT_TRUE(already.reason().is(net::errCanceled()));
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended, 2);
}
