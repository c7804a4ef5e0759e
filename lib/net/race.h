// Racing work on the network loop: several attempts at the same thing run side by side, the first
// success wins, and the rest are cancelled and cleaned up. Opening a stream with a time limit, a
// dial that honours its caller's cancel, the node auto-pick (one TCP probe per node, the first
// that answers wins) and the endpoint race (one HTTPS fetch per endpoint) are all this:
//
//   std::vector<net::Attempt<Probe>> probes;
//   for (const auto& n : nodes) probes.push_back([n](net::Context c) { return probeNode(n, c); });
//   auto picked = co_await net::firstOk(std::move(probes), ctx);
//
//   net::Attempt<StreamPtr> open = [sess, target](net::Context) { return openOn(sess, target); };
//   auto st = co_await net::withContext(std::move(open), net::Context::withTimeout(10s));
//
// An attempt is a function that receives its own Context and returns the task to run. Write the
// work as a coroutine function taking its arguments by value and let the attempt call it; never
// make the attempt itself a capturing coroutine lambda (GCC 12 destroys such captures twice).
// The function object lives until its task ends, so whatever it captures stays alive that long.
// Blocking work (a libcurl fetch) is an attempt too: it returns net::offload(pool, ...) and
// polls its context's cancel event from the pool thread.
//
// The attempt's Context carries the parent's deadline and a cancel event of its own, fired when
// the attempt has lost: another attempt succeeded, or the parent ended. An attempt should honour
// it (close the socket it connects, stop its fetch) so that a lost attempt ends soon; one that
// does not cannot hold up the race, it only wastes its own work.
//
// Everything runs on the caller's executor, which must be the network loop (one thread): the
// race's bookkeeping is not synchronised. No lock is held anywhere.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/dispatch.hpp>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/context.h"
#include "lib/net/context_watch.h"
#include "lib/net/event.h"
#include "lib/net/offload.h"
#include "lib/net/stream.h"

namespace net {

template <class T>
using Attempt = std::function<Task<base::Result<T>>(Context)>;

// Releases a success that nobody will use: one that arrived after the race was decided.
template <class T>
using Disposer = std::function<void(T&)>;

template <class T>
concept PointerToClosable = requires(T& v) {
  static_cast<bool>(v);
  v->close();
};
template <class T>
concept Closable = requires(T& v) {
  v.close();
};

// The default disposer: closes what can be closed (a stream pointer, anything with close());
// any other value is simply destroyed.
template <class T>
void closeResult(T& v) {
  if constexpr (PointerToClosable<T>) {
    if (v) v->close();
  } else if constexpr (Closable<T>) {
    v.close();
  }
}

// "race: no attempts": firstOk was given an empty list.
const base::Error& errNoAttempts();

namespace detail {

template <class T>
struct Race {
  Race(Executor exec, Context parentCtx, Disposer<T> disposer, size_t n)
      : ex(std::move(exec)), parent(std::move(parentCtx)), dispose(std::move(disposer)), errors(n), pending(n) {
    cancels.reserve(n);
    for (size_t i = 0; i < n; ++i) cancels.push_back(Event::create(ex));
  }

  // Settles the race once: cancels every attempt but the winner and hands the outcome to firstOk.
  // A parked firstOk resumes inline, on this very turn of the loop, so a winner reaches the
  // caller as promptly as a plain co_await would have.
  void decide(base::Result<T> r, std::optional<size_t> winner) {
    decided = true;
    for (size_t i = 0; i < cancels.size(); ++i)
      if (i != winner) cancels[i]->fire();
    if (!waiter) {
      outcome.emplace(std::move(r));
      return;
    }
    auto resume = [h = std::move(*waiter), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
    waiter.reset();
    asio::dispatch(ex, std::move(resume));
  }

  void parentEnded() {
    if (!decided) decide(parent.err() ? parent.err() : errTimeout(), std::nullopt);
  }

  // Attempt `i` has ended with `r`. Once the parent has ended, its reason is the answer whatever
  // the attempts still report; a success that comes too late is disposed of.
  void finish(size_t i, base::Result<T> r) {
    if (!decided && !parent.err()) {
      if (r) return decide(std::move(r), i);
      errors[i] = r.error();
      if (--pending == 0) decide(errors.front(), std::nullopt);
      return;
    }
    parentEnded();
    if (r) dispose(*r);
  }

  Executor ex;
  Context parent;
  Disposer<T> dispose;
  std::vector<EventPtr> cancels;  // attempt i's own cancel event
  std::vector<base::Error> errors;
  size_t pending;
  bool decided = false;
  std::optional<base::Result<T>> outcome;  // decided before firstOk parked
  // firstOk, parked until the race is decided.
  std::optional<asio::any_completion_handler<void(base::Result<T>)>> waiter;
};

// Parks firstOk in the race. The race then owns the parked coroutine, and the coroutine does not
// own the race (this object gives its reference up when it runs), so a race left undecided when
// the loop shuts down is freed with the attempts that hold it.
template <class T>
class Park {
 public:
  explicit Park(std::shared_ptr<Race<T>> race) : race_(std::move(race)) {}
  template <class Handler>
  void operator()(Handler&& handler) {
    auto race = std::move(race_);
    race->waiter.emplace(std::forward<Handler>(handler));
  }

 private:
  std::shared_ptr<Race<T>> race_;
};

// Turns an exception that escaped an attempt into its error, so the race still counts it.
base::Error attemptThrew(std::exception_ptr e);

template <class T>
Task<> runAttempt(std::shared_ptr<Race<T>> race, size_t i, Attempt<T> attempt, Context ctx) {
  std::optional<base::Result<T>> r;
  try {
    r.emplace(co_await attempt(std::move(ctx)));
  } catch (...) {
    r.emplace(attemptThrew(std::current_exception()));
  }
  race->finish(i, std::move(*r));
}

}  // namespace detail

// Runs every attempt at once, each with a child of `ctx`, and returns:
// - the value of the first attempt to succeed, as soon as it does; the other attempts' cancel
//   events fire at once, and any of them that still succeeds later is handed to `dispose`;
// - when every attempt failed, the error of the first attempt in the list (the caller's
//   preferred one), whatever the order in which they failed;
// - errCanceled() as soon as ctx's cancel event fires, errTimeout() as soon as its deadline
//   passes; every attempt is cancelled and later successes are disposed of. An attempt that ends
//   after the parent has ended does not change that answer;
// - that same reason at once, starting nothing, when ctx has already ended;
// - errNoAttempts() for an empty list.
// It never waits for lost attempts to end.
template <class T>
Task<base::Result<T>> firstOk(std::vector<Attempt<T>> attempts, Context ctx, Disposer<T> dispose = &closeResult<T>) {
  if (attempts.empty()) co_return errNoAttempts();
  if (auto why = ctx.err()) co_return why;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<T>>(ex, ctx, std::move(dispose), attempts.size());
  std::weak_ptr<detail::Race<T>> weak = race;
  ContextWatch watch(ex, ctx, [weak] {
    if (auto r = weak.lock()) r->parentEnded();
  });
  // co_spawn runs an attempt inline up to its first wait, so the race may be decided before the
  // last attempt starts: those are not started at all.
  for (size_t i = 0; i < attempts.size() && !race->decided; ++i) {
    Context child{ctx.deadline, race->cancels[i]};
    asio::co_spawn(ex, detail::runAttempt<T>(race, i, std::move(attempts[i]), std::move(child)), asio::detached);
  }
  if (race->decided) co_return std::move(*race->outcome);
  detail::Park<T> park(std::move(race));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(base::Result<T>)>(std::move(park),
                                                                                                asio::use_awaitable);
}

// One attempt against `ctx` (a deadline, a cancel event): firstOk with a list of one. The
// attempt's value or error, or errCanceled()/errTimeout() as soon as ctx ends; a success that
// comes after that is handed to `dispose`.
template <class T>
Task<base::Result<T>> withContext(Attempt<T> attempt, Context ctx, Disposer<T> dispose = &closeResult<T>) {
  std::vector<Attempt<T>> one;
  one.push_back(std::move(attempt));
  co_return co_await firstOk<T>(std::move(one), std::move(ctx), std::move(dispose));
}

namespace detail {
template <class T>
Task<base::Result<T>> offloadAsResult(asio::thread_pool* pool, std::function<T()> fn) {
  co_return co_await offload<T>(*pool, std::move(fn));
}
}  // namespace detail

// Blocking work on `pool` (the control pool) that the caller may stop waiting for: fn's value,
// or errCanceled()/errTimeout() as soon as `ctx` ends. fn itself is not interrupted: it runs to
// its end on the pool and its value is then dropped, so it must only use what outlives the pool's
// work (the controller does).
template <class T>
Task<base::Result<T>> offloadWithin(asio::thread_pool& pool, std::function<T()> fn, Context ctx) {
  Attempt<T> work = [pool = &pool, fn = std::move(fn)](Context) { return detail::offloadAsResult<T>(pool, fn); };
  Disposer<T> drop = [](T&) {};  // named first: GCC 12 destroys temporaries of a co_await twice
  co_return co_await withContext<T>(std::move(work), std::move(ctx), std::move(drop));
}

// Tasks that run side by side and are awaited together: until the first of them ends, then until
// all have (the two directions of a relay). Runs on the network loop. Destroying the group does
// not stop its tasks.
class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);

  // Starts `task` on the group's executor. A task counts as ended however it ends (an exception
  // that escapes it is dropped, as with asio::detached).
  void spawn(Task<> task);
  // Returns once any task has ended; at once when one already has, or when none was spawned.
  Task<> firstDone();
  // Returns true once every task has ended; false when `limit` passes first (the tasks go on).
  Task<bool> allDone(std::optional<Clock::duration> limit = std::nullopt);

 private:
  struct State;
  static Task<> member(std::shared_ptr<State> st, Task<> task);

  Executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace net
