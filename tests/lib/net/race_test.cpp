#include "lib/net/race.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/net/loop.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using net::Task;
using std::chrono::milliseconds;

namespace {

// Attempts marked slow would take far longer than any case may: they must be cut short.
constexpr milliseconds kSlow = 5s;
// An attempt that ignores its cancel event and ends after this; the race must not wait for it.
constexpr milliseconds kStubborn = 400ms;

// What the fake attempts did, seen from outside.
struct Record {
  std::set<int> started, ended, closed, withParentDeadline;
  std::map<int, net::EventPtr> cancels;  // each attempt's own cancel event

  std::set<int> cancelled() const {
    std::set<int> ids;
    for (const auto& [id, ev] : cancels)
      if (ev->fired()) ids.insert(id);
    return ids;
  }
};

// A result that knows when the race closes it.
struct Item {
  Item(int i, std::shared_ptr<Record> r) : id(i), rec(std::move(r)) {}
  void close() { rec->closed.insert(id); }
  int id;
  std::shared_ptr<Record> rec;
};
using ItemPtr = std::shared_ptr<Item>;

struct Spec {
  int id;
  milliseconds after;   // when it ends by itself
  bool ok;              // success or failure at that time
  bool honoursCancel;   // ends as soon as its context's cancel event fires
  bool throws = false;  // throws instead of returning
  // Blocks the loop until past the parent's deadline before it ends, so that it ends before the
  // race has seen the deadline.
  bool overruns = false;
};

Task<base::Result<ItemPtr>> fakeAttempt(Spec spec, net::Context ctx, std::shared_ptr<Record> rec,
                                        std::optional<net::TimePoint> parentDeadline) {
  rec->started.insert(spec.id);
  rec->cancels[spec.id] = ctx.cancel;
  if (ctx.deadline == parentDeadline) rec->withParentDeadline.insert(spec.id);
  bool cancelled = false;
  if (spec.after == 0ms) {
    // Ends without waiting at all, so inside co_spawn, before the next attempt is spawned.
  } else if (spec.honoursCancel) {
    cancelled = co_await ctx.cancel->waitFor(spec.after);
  } else {
    co_await net::sleepFor(spec.after);
  }
  if (spec.overruns) std::this_thread::sleep_until(*parentDeadline + 20ms);
  rec->ended.insert(spec.id);
  if (cancelled) co_return net::errCanceled();
  if (spec.throws) throw std::runtime_error("boom");
  if (!spec.ok) co_return base::Error::make("attempt " + std::to_string(spec.id) + " failed");
  co_return std::make_shared<Item>(spec.id, rec);
}

struct Case {
  const char* name;
  std::vector<Spec> attempts;
  std::optional<milliseconds> timeout;   // the parent's deadline
  std::optional<milliseconds> cancelAt;  // when the parent's cancel event fires
  bool endedBefore = false;              // the parent is cancelled before the race starts
  std::string want;                      // "#id" of the winner, or the error message
  std::set<int> cancelled;               // attempts that started and whose cancel event was fired
  std::set<int> closed;                  // successes the race closed
  milliseconds within = kSlow / 2;       // the race answers sooner than this
  std::set<int> unstarted = {};          // attempts that never start
};

struct Outcome {
  std::string got;
  milliseconds took;
  std::shared_ptr<Record> rec;
};

Task<Outcome> runCase(Case c) {
  auto ex = co_await net::asio::this_coro::executor;
  auto rec = std::make_shared<Record>();
  net::Context ctx;
  if (c.timeout) ctx.deadline = net::Clock::now() + *c.timeout;
  ctx.cancel = net::Event::create(ex);
  if (c.endedBefore) ctx.cancel->fire();
  net::asio::steady_timer canceller(ex);
  if (c.cancelAt) {
    canceller.expires_after(*c.cancelAt);
    canceller.async_wait([cancel = ctx.cancel](boost::system::error_code ec) {
      if (!ec) cancel->fire();
    });
  }
  std::vector<net::Attempt<ItemPtr>> attempts;
  for (const auto& spec : c.attempts) {
    attempts.push_back(
        [spec, rec, dl = ctx.deadline](net::Context child) { return fakeAttempt(spec, std::move(child), rec, dl); });
  }
  auto start = net::Clock::now();
  auto r = co_await net::firstOk(std::move(attempts), ctx);
  auto took = std::chrono::duration_cast<milliseconds>(net::Clock::now() - start);
  // Let every attempt run out, so that late successes have been disposed of.
  milliseconds longest{0};
  for (const auto& spec : c.attempts)
    if (!spec.honoursCancel) longest = std::max(longest, spec.after);
  co_await net::sleepFor(longest + 100ms);
  co_return Outcome{r ? "#" + std::to_string((*r)->id) : r.error().message(), took, rec};
}

TEST(FirstOk, Table) {
  // clang-format off
  std::vector<Case> cases = {
      {"the first success wins, the others are cancelled",
       {{1, kSlow, true, true}, {2, 20ms, true, false}, {3, 5ms, false, false}},
       {}, {}, false, "#2", {1, 3}, {}},
      {"a success after the winner is closed",
       {{1, 10ms, true, false}, {2, kStubborn, true, false}},
       {}, {}, false, "#1", {2}, {2}, kStubborn - 100ms},
      {"all fail: the error of the first in the list",
       {{1, 60ms, false, false}, {2, 5ms, false, false}},
       {}, {}, false, "attempt 1 failed", {1, 2}, {}},
      {"the parent's cancel ends the race and every attempt",
       {{1, kSlow, true, true}, {2, kStubborn, true, false}},
       {}, 30ms, false, "operation was canceled", {1, 2}, {2}, kStubborn - 100ms},
      {"the parent's deadline ends the race and every attempt",
       {{1, kSlow, true, true}, {2, kStubborn, true, false}},
       30ms, {}, false, "i/o timeout", {1, 2}, {2}, kStubborn - 100ms},
      {"a failure after the deadline reads as the deadline",
       {{1, 10ms, false, false, false, true}},
       30ms, {}, false, "i/o timeout", {1}, {}},
      {"a success after the deadline is closed",
       {{1, 10ms, true, false, false, true}},
       30ms, {}, false, "i/o timeout", {1}, {1}},
      {"a parent that has ended starts nothing",
       {{1, 10ms, true, false}},
       {}, {}, true, "operation was canceled", {}, {}, kSlow / 2, {1}},
      {"a success before the next attempt starts leaves it unstarted",
       {{1, 0ms, true, false}, {2, 10ms, true, false}},
       {}, {}, false, "#1", {}, {}, kSlow / 2, {2}},
      {"no attempts", {}, {}, {}, false, "race: no attempts", {}, {}},
      {"an attempt that throws counts as failed",
       {{1, 5ms, true, false, true}, {2, 30ms, true, false}},
       {}, {}, false, "#2", {1}, {}},
      {"a lone attempt that throws",
       {{1, 5ms, true, false, true}},
       {}, {}, false, "race: attempt failed: boom", {1}, {}},
      {"one attempt within its deadline",
       {{1, 10ms, true, false}},
       1s, {}, false, "#1", {}, {}},
  };
  // clang-format on
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = net::runBlocking(loop.executor(), runCase(c));
    EXPECT_EQ(out.got, c.want);
    // The race never waits for a loser, whether it honours its cancel event or not.
    EXPECT_LT(out.took, c.within);
    EXPECT_EQ(out.rec->cancelled(), c.cancelled);
    EXPECT_EQ(out.rec->closed, c.closed);
    // Every attempt that started has ended (the slow ones only through their cancel event) and
    // worked under the parent's deadline.
    EXPECT_EQ(out.rec->ended, out.rec->started);
    EXPECT_EQ(out.rec->withParentDeadline, out.rec->started);
    for (int id : c.unstarted) EXPECT_FALSE(out.rec->started.contains(id)) << id;
  }
}

// The winner reaches the caller on the loop turn on which it won, ahead of anything queued
// meanwhile: a dial through the race answers as promptly as a plain connect.
Task<base::Result<int>> winAfterQueueing(std::shared_ptr<bool> queuedRan) {
  co_await net::sleepFor(5ms);
  // The executor is fetched in its own statement: GCC 12 destroys a lambda temporary twice when
  // it shares a full-expression with a co_await, which would drop the flag's last owner early.
  auto executor = co_await net::asio::this_coro::executor;
  net::asio::post(executor, [queuedRan] { *queuedRan = true; });
  co_return 1;
}

Task<bool> queuedRanBeforeTheWinnerArrived() {
  auto queuedRan = std::make_shared<bool>(false);
  net::Attempt<int> attempt = [queuedRan](net::Context) { return winAfterQueueing(queuedRan); };
  auto r = co_await net::withContext(std::move(attempt), net::Context{});
  EXPECT_TRUE(r.ok());
  co_return *queuedRan;
}

TEST(FirstOk, TheWinnerArrivesOnTheTurnItWon) {
  net::NetLoop loop;
  EXPECT_FALSE(net::runBlocking(loop.executor(), queuedRanBeforeTheWinnerArrived()));
}

// A race that never ends (no deadline, attempts that never finish) is freed with its loop: the
// race does not keep its parked caller alive, nor the caller the race.
Task<base::Result<int>> neverEnds(net::Context) {
  co_await net::sleepFor(std::chrono::hours(24));
  co_return 1;
}

Task<> raceForever(std::shared_ptr<int> token) {
  std::vector<net::Attempt<int>> attempts;
  attempts.push_back(&neverEnds);
  net::Disposer<int> dispose = [token](int&) {};
  auto never = co_await net::firstOk(std::move(attempts), net::Context{}, std::move(dispose));
  ADD_FAILURE() << "the race cannot end";
}

TEST(FirstOk, AnUndecidedRaceIsFreedWithItsLoop) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  {
    net::NetLoop loop;
    net::asio::co_spawn(loop.executor(), raceForever(std::move(token)), net::asio::detached);
    loop.runSync([] {});  // the race has started and its caller is parked
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

// The one-attempt form, as dial and open use it: the value, or the context's reason.
Task<base::Result<int>> valueAfter(milliseconds d, int v) {
  co_await net::sleepFor(d);
  co_return v;
}

Task<base::Result<int>> withTimeoutOf(milliseconds limit, milliseconds work) {
  net::Attempt<int> attempt = [work](net::Context) { return valueAfter(work, 7); };
  co_return co_await net::withContext(std::move(attempt), net::Context::withTimeout(limit));
}

TEST(WithContext, ValueOrTimeout) {
  net::NetLoop loop;
  auto ok = net::runBlocking(loop.executor(), withTimeoutOf(1s, 5ms));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto late = net::runBlocking(loop.executor(), withTimeoutOf(20ms, 200ms));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(net::errTimeout()));
}

// TaskGroup: the first task to end, then all of them, or a limit.
Task<> endAfter(milliseconds d, std::shared_ptr<int> ended) {
  if (d > 0ms) co_await net::sleepFor(d);
  ++*ended;
}

Task<> throwAfter(milliseconds d) {
  co_await net::sleepFor(d);
  throw std::runtime_error("copy failed");
}

Task<> groupWaits() {
  auto ex = co_await net::asio::this_coro::executor;
  auto ended = std::make_shared<int>(0);
  {
    net::TaskGroup none(ex);
    co_await none.firstDone();
    EXPECT_TRUE(co_await none.allDone(0ms));
  }
  net::TaskGroup group(ex);
  group.spawn(endAfter(20ms, ended));
  group.spawn(endAfter(300ms, ended));
  co_await group.firstDone();
  EXPECT_EQ(*ended, 1);
  co_await group.firstDone();  // already happened: returns at once
  EXPECT_FALSE(co_await group.allDone(20ms));
  EXPECT_EQ(*ended, 1);
  EXPECT_TRUE(co_await group.allDone());
  EXPECT_EQ(*ended, 2);

  // A task that ends before the next one is spawned (co_spawn runs it inline) is only the first.
  net::TaskGroup quickFirst(ex);
  quickFirst.spawn(endAfter(0ms, ended));
  quickFirst.spawn(endAfter(300ms, ended));
  co_await quickFirst.firstDone();
  EXPECT_FALSE(co_await quickFirst.allDone(20ms));
  EXPECT_TRUE(co_await quickFirst.allDone());
  EXPECT_EQ(*ended, 4);

  // A task that throws still counts as ended.
  net::TaskGroup failing(ex);
  failing.spawn(throwAfter(10ms));
  EXPECT_TRUE(co_await failing.allDone(2s));
}

TEST(TaskGroup, FirstThenAllOrALimit) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), groupWaits());
}

}  // namespace
