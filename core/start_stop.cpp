/*
 * Decides between a stop request and a start-up that has gone too far to stop: whichever of
 * request() and commit() takes the mutex first wins.
 */
#include "core/start_stop.h"

namespace core {

void StartStop::request() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
    cv_.notify_all();
    if (committed_) return;
  }
  token_->cancel();
}

bool StartStop::stopped() const {
  std::lock_guard lock(mu_);
  return requested_ && !committed_;
}

bool StartStop::sleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so an earlier request returns at once.
  cv_.wait_for(lock, d, [&] { return requested_ && !committed_; });
  return requested_ && !committed_;
}

bool StartStop::commit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !lockedOut_; });
  if (requested_) return false;
  committed_ = true;
  return true;
}

StartStop::Uncut::Uncut(StartStop& s) : s_(s) {
  std::unique_lock lock(s_.mu_);
  s_.cv_.wait(lock, [&] { return !s_.lockedOut_; });
  ++s_.uncut_;
}

StartStop::Uncut::~Uncut() {
  std::lock_guard lock(s_.mu_);
  --s_.uncut_;
  s_.cv_.notify_all();
}

bool StartStop::lockOut() {
  std::unique_lock lock(mu_);
  if (committed_) return false;
  // Set before the wait: new Uncut scopes now block, so uncut_ can only fall to 0.
  lockedOut_ = true;
  cv_.wait(lock, [&] { return uncut_ == 0; });
  return true;
}

BASE_FIXED_ERROR(errStartStopped, "start-up stopped")

}  // namespace core
