/*
 * Turns a changeable point in time into a cancellation signal for the operation bound to the slot.
 * The timer's handler holds only a weak pointer, so a pending wait does not keep the state alive.
 */
#include "lib/net/deadline.h"

namespace net {

struct Deadline::State {
  explicit State(Executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::optional<TimePoint> at;
  uint64_t generation = 0;
};

Deadline::Deadline(Executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

Deadline::~Deadline() { st_->timer.cancel(); }

void Deadline::set(std::optional<TimePoint> at) {
  st_->at = at;
  // A handler already queued when the deadline changes still arrives without an error; the
  // outdated number makes it return.
  ++st_->generation;
  st_->timer.cancel();
  if (!at) return;
  if (*at <= Clock::now()) {
    // Reaches only an operation already bound to the slot, not one started later.
    st_->signal.emit(asio::cancellation_type::all);
    return;
  }
  st_->timer.expires_at(*at);
  std::weak_ptr<State> weak = st_;
  uint64_t gen = st_->generation;
  st_->timer.async_wait([weak, gen](boost::system::error_code ec) {
    auto st = weak.lock();
    if (!st || ec || st->generation != gen) return;
    st->signal.emit(asio::cancellation_type::all);
  });
}

bool Deadline::expired() const { return st_->at && *st_->at <= Clock::now(); }

asio::cancellation_slot Deadline::slot() { return st_->signal.slot(); }

void Deadline::cancelPending() { st_->signal.emit(asio::cancellation_type::all); }

}  // namespace net
