#include "lib/mux/errors.h"

#include "lib/net/stream.h"

namespace mux {

using base::Error;

const Error& errSessionClosed() {
  static const Error e = Error::make("mux: session closed");
  return e;
}
const Error& errStreamClosed() {
  static const Error e = Error::make("mux: stream closed");
  return e;
}
const Error& errStreamReset() {
  static const Error e = Error::make("mux: stream reset by peer");
  return e;
}
const Error& errPayloadTooBig() {
  static const Error e = Error::make("mux: payload too big");
  return e;
}
const Error& errTooManyStreams() {
  static const Error e = Error::make("mux: too many streams");
  return e;
}
const Error& errOpenTimeout() {
  static const Error e = Error::make("mux: open timeout");
  return e;
}
const Error& errTimeout() {
  static const Error e = Error::wrap("mux: i/o timeout", net::errTimeout());
  return e;
}

}  // namespace mux
