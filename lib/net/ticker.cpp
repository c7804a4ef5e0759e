/*
 * Runs a job periodically on an executor. Each tick runs the job and then arms the timer again, so
 * runs of one ticker never overlap. The state lives apart from the ticker, and a tick holds it
 * strongly while it works.
 */
#include "lib/net/ticker.h"

#include <algorithm>
#include <condition_variable>

namespace net {

struct Ticker::State {
  State(net::Executor ex, net::Clock::duration period, std::function<void()> job)
      : timer(std::move(ex)), period(period), job(std::move(job)) {}

  std::mutex mu;  // guards the timer, `next`, `stopped` and `running`; never held while the job runs
  net::asio::steady_timer timer;
  net::TimePoint next;
  bool stopped = false;
  bool running = false;
  std::condition_variable idle;  // `running` went false
  const net::Clock::duration period;
  const std::function<void()> job;
};

namespace {

void schedule(const std::shared_ptr<Ticker::State>& s);  // with s->mu held

void onTick(const std::weak_ptr<Ticker::State>& weak, boost::system::error_code ec) {
  auto s = weak.lock();
  if (!s || ec) return;
  {
    std::lock_guard lock(s->mu);
    // A tick already queued when stop() cancels the timer still arrives without an error, so the
    // flag decides.
    if (s->stopped) return;
    s->running = true;
  }
  // Run without the lock, so the job may itself call stop().
  s->job();
  std::lock_guard lock(s->mu);
  s->running = false;
  s->idle.notify_all();
  if (s->stopped) return;
  auto now = net::Clock::now();
  // Missed ticks are skipped and the rhythm kept: with period 10 and next 100, a job ending at 125
  // moves next to 130.
  do {
    s->next += s->period;
  } while (s->next <= now);
  schedule(s);
}

void schedule(const std::shared_ptr<Ticker::State>& s) {
  s->timer.expires_at(s->next);
  // Only a weak reference waits in the timer: the ticker's owner decides how long it lives.
  s->timer.async_wait([weak = std::weak_ptr(s)](boost::system::error_code ec) { onTick(weak, ec); });
}

}  // namespace

void Ticker::start(net::Executor ex, std::chrono::milliseconds period, std::function<void()> job,
                   std::optional<std::chrono::milliseconds> first) {
  std::lock_guard lock(mu_);
  if (stopped_ || state_) return;
  // At least 1 ms, because a zero period would keep the catch-up loop in onTick() from ending.
  state_ = std::make_shared<State>(std::move(ex), std::max(period, std::chrono::milliseconds(1)), std::move(job));
  std::lock_guard stateLock(state_->mu);
  state_->next = net::Clock::now() + (first ? net::Clock::duration(*first) : state_->period);
  schedule(state_);
}

void Ticker::stop() {
  std::lock_guard lock(mu_);
  // Set even before any start, which makes a later start() do nothing.
  stopped_ = true;
  if (!state_) return;
  std::lock_guard stateLock(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

void Ticker::stopAndWait() {
  stop();
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  if (!state) return;
  std::unique_lock lock(state->mu);
  // Must not be reached from the job itself, as `running` stays true until the job returns.
  state->idle.wait(lock, [&] { return !state->running; });
}

}  // namespace net
