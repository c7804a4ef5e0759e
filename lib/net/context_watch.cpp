/*
 * Waits on a context's deadline and cancel event together and lets the first to end it run the
 * callback. The handlers share ownership of the state, so they may still run after the watch is
 * gone.
 */
#include "lib/net/context_watch.h"

namespace net {

struct ContextWatch::State {
  explicit State(Executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  asio::cancellation_signal stopEvent;
  std::function<void()> onEnd;
  base::Error reason;
  bool stopped = false;

  void end(const base::Error& why) {
    if (stopped || reason) return;
    reason = why;
    // Moved out first, so a callback that destroys the watch does not destroy itself while
    // running.
    auto fn = std::move(onEnd);
    if (fn) fn();
  }
};

ContextWatch::ContextWatch(Executor ex, const Context& ctx, std::function<void()> onEnd)
    : st_(std::make_shared<State>(std::move(ex))) {
  if (auto why = ctx.err()) {
    st_->reason = why;
    return;
  }
  st_->onEnd = std::move(onEnd);
  if (ctx.deadline) {
    st_->timer.expires_at(*ctx.deadline);
    st_->timer.async_wait([st = st_](boost::system::error_code ec) {
      if (!ec) st->end(errTimeout());
    });
  }
  if (ctx.cancel) {
    ctx.cancel->asyncWait(st_->stopEvent.slot(), [st = st_](bool fired) {
      if (fired) st->end(errCanceled());
    });
  }
}

ContextWatch::~ContextWatch() {
  // Cancelling cannot recall a handler already queued with success; this flag makes end() ignore
  // it.
  st_->stopped = true;
  st_->onEnd = nullptr;
  st_->timer.cancel();
  st_->stopEvent.emit(asio::cancellation_type::all);
}

const base::Error& ContextWatch::reason() const { return st_->reason; }

}  // namespace net
