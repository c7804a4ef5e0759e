// Many jobs of the same kind with a bound on how many run at once, every result handed over in
// the order the results arrive: `limit` workers each take the next job nobody has taken until
// none is left. The node auto-pick is this (one TCP probe per candidate, a bounded number of
// sockets open). Where the first success settles it and the rest are cancelled, use
// net::firstOk (lib/net/race.h) instead.
//
//   co_await net::runBounded<Rtt>(nodes.size(), 64, [&](size_t i) { return probe(nodes[i]); },
//                                 [&](size_t i, Rtt rtt) { pick.apply(i, rtt); });
//
// Write the job as a coroutine function taking its arguments by value, and let the job function
// call it (GCC 12 destroys the captures of a capturing coroutine lambda twice).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "lib/net/asio.h"

namespace net {

namespace detail {

// The results in arrival order: room for one per job, so no worker ever waits to hand its result
// over. Touched on the network loop only.
template <class T>
struct Arrivals {
  Arrivals(Executor ex, size_t count, std::function<Task<T>(size_t)> job)
      : wake(ex), count(count), job(std::move(job)) {
    wake.expires_at(TimePoint::max());
  }
  void push(size_t index, T value) {
    arrived.emplace_back(index, std::move(value));
    wake.cancel();
  }
  std::deque<std::pair<size_t, T>> arrived;
  asio::steady_timer wake;  // never expires by itself; push() cancels it
  const size_t count;
  size_t next = 0;  // the next job to take
  const std::function<Task<T>(size_t)> job;
};

template <class T>
Task<> boundedWorker(std::shared_ptr<Arrivals<T>> a) {
  while (a->next < a->count) {
    size_t index = a->next++;
    T value = co_await a->job(index);
    a->push(index, std::move(value));
  }
}

}  // namespace detail

// Runs job(0) .. job(count - 1), at most `limit` (at least one) at a time, on the caller's
// executor (the network loop), and hands each result to `take` as it arrives, on the caller's
// coroutine; returns once all `count` results were taken. A job should not throw: turn its
// failures into its result.
template <class T>
Task<> runBounded(size_t count, size_t limit, std::function<Task<T>(size_t)> job, std::function<void(size_t, T)> take) {
  if (count == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto arrivals = std::make_shared<detail::Arrivals<T>>(ex, count, std::move(job));
  for (size_t i = 0; i < std::min(count, std::max<size_t>(limit, 1)); ++i)
    asio::co_spawn(ex, detail::boundedWorker<T>(arrivals), asio::detached);
  for (size_t taken = 0; taken < count; ++taken) {
    while (arrivals->arrived.empty()) co_await arrivals->wake.async_wait(useTuple);
    auto [index, value] = std::move(arrivals->arrived.front());
    arrivals->arrived.pop_front();
    take(index, std::move(value));
  }
}

}  // namespace net
