// One way to cancel: a token that a caller hands to whatever may take long (a request, a dial,
// a wait), ended by cancel() from any thread or by its deadline. Whatever it ends reports
// errCanceled() or errTimeout(), compared by identity.
//
//   auto token = base::Cancel::withDeadline(Clock::now() + 20s, parent);
//   auto hook = token->onCancel([&] { wakeUp(); });   // runs once, on the cancelling thread
//   if (auto why = token->err()) return why;            // errCanceled() or errTimeout()
//
// A token ends when it is cancelled, when a parent is cancelled, or when its deadline passes
// (the earlier of its own and its parents'). Callbacks run on cancel(), not at the deadline: an
// operation that must act at the deadline keeps a timer of its own (its remaining() tells when).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace base {

// "operation was canceled": the caller's token was cancelled.
const Error& errCanceled();
// "i/o timeout": a deadline passed.
const Error& errTimeout();

class Cancel;
using CancelPtr = std::shared_ptr<Cancel>;

class Cancel : public std::enable_shared_from_this<Cancel> {
  struct Key {};

 public:
  using Clock = std::chrono::steady_clock;

  // A token without deadline, or with one; a parent (may be empty) passes on its cancel and
  // its deadline.
  static CancelPtr make(const CancelPtr& parent = nullptr);
  static CancelPtr withDeadline(Clock::time_point deadline, const CancelPtr& parent = nullptr);
  static CancelPtr withTimeout(Clock::duration d, const CancelPtr& parent = nullptr) {
    return withDeadline(Clock::now() + d, parent);
  }
  // A token that ends when either parent does (an empty one is left out).
  static CancelPtr childOf(const CancelPtr& a, const CancelPtr& b);

  Cancel(Key, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Any thread, any number of times: the first call runs the callbacks and cancels the children.
  void cancel();
  bool cancelled() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool expired() const { return deadline_ && *deadline_ <= Clock::now(); }
  // errCanceled() once cancelled, else errTimeout() once the deadline passed; empty meanwhile.
  Error err() const;
  // Time left until the deadline (a year when there is none), never negative.
  Clock::duration remaining() const;

  // Blocks until the token ends or `limit` passes; why it ended, empty when `limit` came first.
  Error wait(std::optional<Clock::duration> limit = std::nullopt) const;

  // Runs `fn` once when the token is cancelled, on the cancelling thread, or at once on this one
  // when it already is. Destroying the hook unregisters `fn` (waiting for a run in progress), so
  // what `fn` uses need only outlive the hook.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& o) noexcept : token_(std::move(o.token_)), id_(o.id_) { o.token_.reset(); }
    Hook& operator=(Hook&& o) noexcept;
    ~Hook() { reset(); }
    void reset();

   private:
    friend class Cancel;
    Hook(std::weak_ptr<Cancel> t, uint64_t id) : token_(std::move(t)), id_(id) {}
    std::weak_ptr<Cancel> token_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Hook onCancel(std::function<void()> fn);

 private:
  void adopt(const CancelPtr& child);

  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread::id running_;  // the thread running the callbacks, while it does
  uint64_t nextHook_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
  std::vector<std::weak_ptr<Cancel>> children_;
};

}  // namespace base
