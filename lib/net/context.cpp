/*
 * Reports why a context ended, or turns it into a token for blocking work.
 */
#include "lib/net/context.h"

#include "lib/base/cancel.h"
#include "lib/net/stream.h"  // errTimeout()

namespace net {

const base::Error& errCanceled() { return base::errCanceled(); }

base::CancelPtr Context::token() const {
  base::CancelPtr parent = cancel ? cancel->token() : nullptr;
  if (deadline) return base::Cancel::withDeadline(*deadline, parent);
  // The caller gets a token even when there is neither a deadline nor a cancel event.
  return parent ? parent : base::Cancel::make();
}

base::Error Context::err() const {
  if (cancelled()) return errCanceled();
  if (expired()) return errTimeout();
  return {};
}

}  // namespace net
