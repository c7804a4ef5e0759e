#include "lib/net/context.h"

#include "lib/net/stream.h"  // errTimeout()

namespace net {

BASE_FIXED_ERROR(errCanceled, "operation was canceled")

base::Error Context::err() const {
  if (cancelled()) return errCanceled();
  if (expired()) return errTimeout();
  return {};
}

}  // namespace net
