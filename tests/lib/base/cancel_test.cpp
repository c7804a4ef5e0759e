// The one cancellation token: its parents and children, its deadline, its callbacks and its wait.
#include "lib/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using base::Cancel;

TEST(CancelToken, EndsByCancelOrDeadlineAndPassesBothDown) {
  auto parent = Cancel::withTimeout(1h);
  auto other = Cancel::make();
  auto child = Cancel::childOf(parent, other);
  auto grandchild = Cancel::make(child);
  EXPECT_FALSE(grandchild->err());
  ASSERT_TRUE(grandchild->deadline());
  EXPECT_EQ(*grandchild->deadline(), *parent->deadline());  // the earlier deadline is inherited
  EXPECT_EQ(Cancel::withDeadline(*parent->deadline() + 1h, parent)->deadline(), parent->deadline());

  other->cancel();
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_TRUE(grandchild->err().is(base::errCanceled()));
  EXPECT_FALSE(parent->cancelled());  // a child never ends its parents

  auto late = Cancel::withDeadline(Cancel::Clock::now() - 1ms);
  EXPECT_TRUE(late->err().is(base::errTimeout()));
  EXPECT_FALSE(late->cancelled());
  EXPECT_EQ(late->remaining(), Cancel::Clock::duration::zero());
  // Made from an ended parent, a token is ended at once.
  EXPECT_TRUE(Cancel::make(other)->cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndAHookUnregisters) {
  auto t = Cancel::make();
  int runs = 0, dropped = 0;
  auto hook = t->onCancel([&] { ++runs; });
  {
    auto gone = t->onCancel([&] { ++dropped; });
  }
  t->cancel();
  t->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = t->onCancel([&] { ++late; });  // already cancelled: runs at once, here
  EXPECT_EQ(late, 1);
}

// Destroying a hook while its callback runs on the cancelling thread waits for the callback: what
// the callback uses may go right after the hook.
TEST(CancelToken, AHookOutlivesItsRunningCallback) {
  auto t = Cancel::make();
  std::atomic<bool> started{false}, finished{false};
  auto hook = std::make_unique<Cancel::Hook>(t->onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread canceller([&] { t->cancel(); });
  while (!started) std::this_thread::yield();
  hook.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelToken, WaitEndsWithTheTokenOrTheLimit) {
  auto t = Cancel::make();
  EXPECT_FALSE(t->wait(20ms));  // the limit came first
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    t->cancel();
  });
  EXPECT_TRUE(t->wait().is(base::errCanceled()));
  canceller.join();
  EXPECT_TRUE(Cancel::withTimeout(20ms)->wait(10s).is(base::errTimeout()));
}
