#include "lib/net/race.h"

namespace net {

BASE_FIXED_ERROR(errNoAttempts, "race: no attempts")

namespace detail {

base::Error attemptThrew(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::Error::make(std::string("race: attempt failed: ") + ex.what());
  } catch (...) {
    return base::Error::make("race: attempt failed: unknown exception");
  }
}

}  // namespace detail

// Waiters sleep on `wake` and re-check the counts whenever a task ends. Counts, not one-shot
// events: co_spawn starts a task inline when called on the loop, so a task may end before the
// next one has been spawned.
struct TaskGroup::State {
  explicit State(Executor ex) : wake(ex) { wake.expires_at(TimePoint::max()); }
  void ended() {
    ++finished;
    --running;
    wake.cancel();
  }
  size_t running = 0;
  size_t finished = 0;
  asio::steady_timer wake;  // never expires by itself; ended() cancels it
};

TaskGroup::TaskGroup(Executor ex) : ex_(ex), st_(std::make_shared<State>(ex)) {}

void TaskGroup::spawn(Task<> task) {
  ++st_->running;
  asio::co_spawn(ex_, member(st_, std::move(task)), asio::detached);
}

Task<> TaskGroup::member(std::shared_ptr<State> st, Task<> task) {
  // Counts the task as ended on every way out, an exception included.
  struct Ended {
    explicit Ended(State& s) : st(s) {}
    ~Ended() { st.ended(); }
    State& st;
  };
  Ended guard(*st);
  co_await std::move(task);
}

Task<> TaskGroup::firstDone() {
  auto st = st_;
  while (st->finished == 0 && st->running > 0) co_await st->wake.async_wait(useTuple);
}

Task<bool> TaskGroup::allDone(std::optional<Clock::duration> limit) {
  auto st = st_;
  if (st->running == 0) co_return true;
  asio::steady_timer limiter(ex_);
  auto passed = std::make_shared<bool>(false);
  if (limit) {
    limiter.expires_after(*limit);
    limiter.async_wait([st, passed](boost::system::error_code ec) {
      if (ec) return;
      *passed = true;
      st->wake.cancel();
    });
  }
  while (st->running > 0 && !*passed) co_await st->wake.async_wait(useTuple);
  limiter.cancel();
  co_return st->running == 0;
}

}  // namespace net
