#include "lib/net/event.h"

namespace net {

Event::Event(Key, Executor ex, base::CancelPtr token) : token_(std::move(token)), timer_(std::move(ex)) {
  timer_.expires_at(TimePoint::max());
}

std::shared_ptr<Event> Event::create(Executor ex, base::CancelPtr token) {
  auto e = std::make_shared<Event>(Key{}, std::move(ex), std::move(token));
  // Waking the timer's waiters must happen on its own executor.
  e->wake_ = e->token_->onCancel([weak = std::weak_ptr<Event>(e), ex = e->timer_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  });
  return e;
}

Task<> Event::wait() {
  auto keep = shared_from_this();
  while (!fired()) co_await timer_.async_wait(useTuple);
}

Task<bool> Event::waitFor(Clock::duration d) {
  if (fired()) co_return true;
  auto keep = shared_from_this();
  asio::steady_timer limit(timer_.get_executor());
  limit.expires_after(d);
  auto timedOut = std::make_shared<bool>(false);
  // Whichever comes first wakes the other.
  limit.async_wait([timedOut, self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    *timedOut = true;
    self->timer_.cancel();
  });
  while (!fired() && !*timedOut) co_await timer_.async_wait(useTuple);
  limit.cancel();
  co_return fired();
}

bool Event::waitBlocking(std::optional<Clock::duration> limit) {
  (void)token_->wait(limit);
  return fired();
}

struct Event::Watcher {
  std::function<void(bool)> fn;
  asio::cancellation_slot stop;
  asio::cancellation_signal inner;  // cancels the pending timer wait when `stop` is emitted
  bool stopped = false;

  void finish(bool fired) {
    if (stop.is_connected()) stop.clear();
    auto call = std::move(fn);
    call(fired);
  }
};

void Event::asyncWait(asio::cancellation_slot stop, std::function<void(bool)> fn) {
  auto w = std::make_shared<Watcher>();
  w->fn = std::move(fn);
  w->stop = stop;
  if (stop.is_connected()) {
    // Weak: the watcher lives in the pending timer wait, which a loop being torn down may destroy
    // before the owner of `stop` emits it on its own way out.
    stop.assign([weak = std::weak_ptr<Watcher>(w)](asio::cancellation_type) {
      auto live = weak.lock();
      if (!live) return;
      live->stopped = true;
      live->inner.emit(asio::cancellation_type::all);
    });
  }
  if (fired()) {
    asio::post(timer_.get_executor(), [w] { w->finish(!w->stopped); });
    return;
  }
  arm(std::move(w));
}

void Event::arm(std::shared_ptr<Watcher> w) {
  auto slot = w->inner.slot();
  // The timer is also woken by waitFor() of other waiters: wait again until fired or stopped.
  timer_.async_wait(asio::bind_cancellation_slot(slot, [self = shared_from_this(), w](boost::system::error_code) {
    if (self->fired()) {
      w->finish(true);
    } else if (w->stopped) {
      w->finish(false);
    } else {
      self->arm(w);
    }
  }));
}

Task<bool> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(useTuple);
  co_return !ec;
}

}  // namespace net
