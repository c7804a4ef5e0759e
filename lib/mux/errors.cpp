/*
 * Defines the multiplexer's fixed errors; the i/o timeout alone is given net::errTimeout() as a
 * further argument, the cause that a general stream-timeout check matches.
 */
#include "lib/mux/errors.h"

#include "lib/net/stream.h"

namespace mux {

BASE_FIXED_ERROR(errSessionClosed, "mux: session closed")
BASE_FIXED_ERROR(errStreamClosed, "mux: stream closed")
BASE_FIXED_ERROR(errStreamReset, "mux: stream reset by peer")
BASE_FIXED_ERROR(errPayloadTooBig, "mux: payload too big")
BASE_FIXED_ERROR(errTooManyStreams, "mux: too many streams")
BASE_FIXED_ERROR(errOpenTimeout, "mux: open timeout")
BASE_FIXED_ERROR(errTimeout, "mux: i/o timeout", net::errTimeout())

}  // namespace mux
