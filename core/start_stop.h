// Stopping a start-up that is under way: an interrupt while the configuration file is read, the
// broker answers slowly or a port stays busy. The thread that starts the service hands one to
// Service::Start; another thread (the entry point's signal watcher) asks it to stop.
//
// Steps that can end early watch stopped() or wait with sleepFor(); Start checks between steps
// and then fails with errStartStopped(). A step that must not be cut half-way (a file being
// replaced) runs inside an Uncut scope. From commit() on (TUN mode about to change the system's
// routes) start-up runs to its end and the request is ignored: the caller shuts the started
// service down instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/cancel.h"
#include "lib/base/error.h"

namespace core {

class StartStop {
 public:
  StartStop() = default;
  StartStop(const StartStop&) = delete;
  StartStop& operator=(const StartStop&) = delete;

  // Asks start-up to stop; wakes sleepFor() and cancels token().
  void request();
  // Cancelled by a request() before start-up commits: for the blocking calls of start-up steps.
  const base::CancelPtr& token() const { return token_; }
  // True when a stop was requested and start-up has not committed.
  bool stopped() const;
  // Waits `d`, or less when a stop is requested; returns stopped().
  bool sleepFor(std::chrono::milliseconds d) const;

  // Start-up is about to change the system. False when a stop was requested first (the step must
  // not begin); after true, stopped() stays false and lockOut() refuses.
  bool commit();

  // Held while a step must run to its end (lockOut() waits for it).
  class [[nodiscard]] Uncut {
   public:
    explicit Uncut(StartStop& s);
    ~Uncut();
    Uncut(const Uncut&) = delete;
    Uncut& operator=(const Uncut&) = delete;

   private:
    StartStop& s_;
  };
  Uncut uncut() { return Uncut(*this); }

  // The last resort of a watcher that is about to end the process because a step cannot be
  // interrupted at all (a blocking open of a FIFO): waits until no Uncut step runs and returns
  // true; from then on Uncut and commit() block for good, so nothing begins that the end of the
  // process would cut. False (and nothing changes) when start-up has committed.
  bool lockOut();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool requested_ = false;
  base::CancelPtr token_ = base::Cancel::make();
  bool committed_ = false;
  bool lockedOut_ = false;
  int uncut_ = 0;
};

// "start-up stopped": what Start and the configuration loading return after a stop request.
const base::Error& errStartStopped();

}  // namespace core
