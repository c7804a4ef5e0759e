// What a caller hands to an operation that may take long (a dial, opening a stream): a deadline
// and/or a cancellation event (the loop's face of a base::Cancel token). Either may be absent.
// A blocking step takes token(): the same cancel and deadline as one token.
#pragma once

#include <optional>

#include "lib/base/cancel.h"
#include "lib/base/error.h"
#include "lib/net/asio.h"
#include "lib/net/event.h"

namespace net {

// "operation was canceled": the caller's cancel event ended the operation.
const base::Error& errCanceled();

struct Context {
  std::optional<TimePoint> deadline;
  EventPtr cancel;  // fired when the caller gives up

  static Context withTimeout(Clock::duration d) { return Context{Clock::now() + d, nullptr}; }
  bool cancelled() const { return cancel && cancel->fired(); }
  bool expired() const { return deadline && *deadline <= Clock::now(); }
  // Why the context has ended: errCanceled() once the cancel event fired, else errTimeout() once
  // the deadline passed; empty while it goes on.
  base::Error err() const;
  // The context as a token: cancelled with the cancel event, ending at the deadline.
  base::CancelPtr token() const;
  // Time left until the deadline (a large value when there is none).
  Clock::duration remaining() const {
    if (!deadline) return std::chrono::hours(24 * 365);
    auto left = *deadline - Clock::now();
    return left.count() > 0 ? left : Clock::duration::zero();
  }
};

}  // namespace net
