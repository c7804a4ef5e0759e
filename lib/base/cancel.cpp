/*
 * Passes a cancel from a token to its waiters, its hooks and then its children. Deadlines need no
 * such passing: each token gets the earliest one that applies when it is made, and compares it
 * with the clock. Parents hold children weakly, so a child lives only as long as its users keep
 * it. mu_ guards the changing state but is released before hooks and child cancels run, so these
 * may call back into the token.
 */
#include "lib/base/cancel.h"

#include <algorithm>

namespace base {

BASE_FIXED_ERROR(errCanceled, "operation was canceled")
BASE_FIXED_ERROR(errTimeout, "i/o timeout")

namespace {

// An empty side means no limit, so the other one wins.
std::optional<Cancel::Clock::time_point> earlier(std::optional<Cancel::Clock::time_point> a,
                                                 std::optional<Cancel::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

CancelPtr Cancel::make(const CancelPtr& parent) {
  auto t = std::make_shared<Cancel>(Key{}, parent ? parent->deadline() : std::nullopt);
  if (parent) parent->adopt(t);
  return t;
}

CancelPtr Cancel::withDeadline(Clock::time_point deadline, const CancelPtr& parent) {
  auto t = std::make_shared<Cancel>(Key{}, earlier(deadline, parent ? parent->deadline() : std::nullopt));
  if (parent) parent->adopt(t);
  return t;
}

CancelPtr Cancel::childOf(const CancelPtr& a, const CancelPtr& b) {
  auto t = std::make_shared<Cancel>(Key{}, earlier(a ? a->deadline() : std::nullopt, b ? b->deadline() : std::nullopt));
  if (a) a->adopt(t);
  if (b) b->adopt(t);
  return t;
}

// Checking the flag and listing the child under one lock means a concurrent cancel() either finds
// the child in the list or has it cancelled here. Dead entries are dropped at each adoption, so
// short-lived children don't pile up under a long-lived parent.
void Cancel::adopt(const CancelPtr& child) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      std::erase_if(children_, [](const std::weak_ptr<Cancel>& c) { return c.expired(); });
      children_.push_back(child);
      return;
    }
  }
  child->cancel();
}

void Cancel::cancel() {
  std::map<uint64_t, std::function<void()>> hooks;
  std::vector<std::weak_ptr<Cancel>> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    running_ = std::this_thread::get_id();
    // Taking the hooks out lets them run unlocked. A reset() from now on finds nothing to erase
    // and relies on running_ to know that its function may still be called.
    hooks.swap(hooks_);
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) fn();
  {
    std::lock_guard lock(mu_);
    running_ = {};
  }
  // The first notify woke wait() before the hooks ran; this one wakes a Hook::reset() that is
  // waiting for running_ to clear.
  cv_.notify_all();
  for (auto& c : children)
    if (auto child = c.lock()) child->cancel();
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Error Cancel::err() const {
  if (cancelled()) return errCanceled();
  if (expired()) return errTimeout();
  return {};
}

Cancel::Clock::duration Cancel::remaining() const {
  if (!deadline_) return std::chrono::hours(24 * 365);
  auto left = *deadline_ - Clock::now();
  return left.count() > 0 ? left : Clock::duration::zero();
}

Error Cancel::wait(std::optional<Clock::duration> limit) const {
  auto until = earlier(deadline_, limit ? std::optional(Clock::now() + *limit) : std::nullopt);
  std::unique_lock lock(mu_);
  if (until)
    cv_.wait_until(lock, *until, [&] { return cancelled_; });
  else
    cv_.wait(lock, [&] { return cancelled_; });
  // A cancel wins over a deadline passed meanwhile. With 20 s left, a limit of 5 s gives an empty
  // error after 5 s, and a limit of 30 s gives errTimeout() after 20 s.
  if (cancelled_) return errCanceled();
  lock.unlock();
  return expired() ? errTimeout() : Error();
}

Cancel::Hook Cancel::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = nextHook_++;
      hooks_.emplace(id, std::move(fn));
      return Hook(weak_from_this(), id);
    }
  }
  fn();
  return Hook();
}

void Cancel::Hook::reset() {
  auto token = token_.lock();
  token_.reset();
  if (!token) return;
  // A callback may reset its own hook: running_ is then this thread, so the wait below ends at
  // once instead of blocking forever.
  std::unique_lock lock(token->mu_);
  token->hooks_.erase(id_);
  // A run in progress on another thread may be calling this hook's function: wait it out.
  token->cv_.wait(
      lock, [&] { return token->running_ == std::thread::id() || token->running_ == std::this_thread::get_id(); });
}

Cancel::Hook& Cancel::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    // The old function must be unregistered before token_ and id_ are overwritten, or nothing
    // could remove it any more.
    reset();
    token_ = std::move(o.token_);
    id_ = o.id_;
    o.token_.reset();
  }
  return *this;
}

}  // namespace base
