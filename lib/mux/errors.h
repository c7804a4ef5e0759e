// The multiplexer's fixed errors, compared by identity with Error::is().
#pragma once

#include "lib/base/error.h"

namespace mux {

const base::Error& errSessionClosed();  // "mux: session closed"
const base::Error& errStreamClosed();   // "mux: stream closed"
const base::Error& errStreamReset();    // "mux: stream reset by peer"
const base::Error& errPayloadTooBig();  // "mux: payload too big"
const base::Error& errTooManyStreams(); // "mux: too many streams"
const base::Error& errOpenTimeout();    // "mux: open timeout"
// "mux: i/o timeout": an expired deadline. It wraps net::errTimeout(), so code that handles any
// stream's timeout recognises it too.
const base::Error& errTimeout();

}  // namespace mux
