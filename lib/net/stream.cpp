/*
 * Defines the errors that streams share and the loop that fills a whole buffer from short reads.
 */
#include "lib/net/stream.h"

#include "lib/base/cancel.h"

namespace net {

BASE_FIXED_ERROR(errEOF, "EOF")
BASE_FIXED_ERROR(errUnexpectedEOF, "unexpected EOF")
const base::Error& errTimeout() { return base::errTimeout(); }
BASE_FIXED_ERROR(errClosed, "use of closed network connection")

Task<IoResult> readFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.read(buf.subspan(got));
    // Added before the error check, so bytes delivered along with an error still count.
    got += r.n;
    if (r.err) co_return IoResult{got, r.err};
  }
  co_return IoResult{got, {}};
}

}  // namespace net
