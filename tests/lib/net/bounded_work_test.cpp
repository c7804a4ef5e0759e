// Bounded work: never more jobs at once than the bound, every job run once, results taken in
// the order they arrive.
#include "lib/net/bounded_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "lib/net/event.h"
#include "lib/net/loop.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

struct Running {
  size_t now = 0, most = 0;
};

// Job i takes delays[i] and returns i * 10.
Task<int> timedJob(size_t i, std::vector<std::chrono::milliseconds> delays, std::shared_ptr<Running> running) {
  running->most = std::max(running->most, ++running->now);
  co_await net::sleepFor(delays[i]);
  --running->now;
  co_return static_cast<int>(i) * 10;
}

struct Taken {
  std::vector<size_t> order;
  std::map<size_t, int> values;
  size_t most = 0;
};

Task<Taken> runJobs(std::vector<std::chrono::milliseconds> delays, size_t limit) {
  auto running = std::make_shared<Running>();
  Taken out;
  std::function<Task<int>(size_t)> job = [delays, running](size_t i) { return timedJob(i, delays, running); };
  std::function<void(size_t, int)> take = [&out](size_t i, int v) {
    out.order.push_back(i);
    out.values[i] = v;
  };
  co_await net::runBounded<int>(delays.size(), limit, std::move(job), std::move(take));
  out.most = running->most;
  co_return out;
}

}  // namespace

TEST(RunBounded, Table) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;
    size_t limit;
    std::vector<size_t> order;  // the order the results arrive
    size_t most;                // jobs running at once, at most
  };
  const std::vector<Case> cases = {
      {"nothing to do", {}, 4, {}, 0},
      {"all at once, fastest first", {60ms, 20ms, 40ms}, 8, {1, 2, 0}, 3},
      // Two workers: 0 (80 ms) and 1 (10 ms) start; 1 ends and its worker takes 2 (10 ms), then 3.
      {"two at a time, a slow one holds its worker", {80ms, 10ms, 10ms, 10ms}, 2, {1, 2, 3, 0}, 2},
      {"one at a time keeps the list's order", {30ms, 10ms, 20ms}, 1, {0, 1, 2}, 1},
      {"a bound of zero counts as one", {10ms, 10ms}, 0, {0, 1}, 1},
  };
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = net::runBlocking(loop.executor(), runJobs(c.delays, c.limit));
    EXPECT_EQ(out.order, c.order);
    EXPECT_EQ(out.most, c.most);
    ASSERT_EQ(out.values.size(), c.delays.size());
    for (const auto& [i, v] : out.values) EXPECT_EQ(v, static_cast<int>(i) * 10);
  }
}
