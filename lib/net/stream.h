// The stream connection: what TCP, VMess, obfuscated and multiplexed connections all offer, so
// relays and handshakes are written once. All operations run on the network loop; one reader
// and one writer may be active at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/net/asio.h"

namespace net {

using base::Error;

struct IoResult {
  size_t n = 0;
  Error err;  // empty on success
};

// Fixed errors shared by every stream, compared by identity with Error::is().
const Error& errEOF();            // "EOF": the far side finished sending
// "unexpected EOF": the data ended inside a unit that a protocol reads whole (a frame, a chunk, a
// header), so what had arrived of it is lost.
const Error& errUnexpectedEOF();
const Error& errTimeout();        // "i/o timeout": a deadline passed
const Error& errClosed();         // "use of closed network connection"

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf`, or fails (errEOF at the end of data). Never returns
  // n == 0 together with an empty error for a non-empty buffer.
  virtual Task<IoResult> read(std::span<uint8_t> buf) = 0;
  // Writes all of `buf` or fails; n counts the bytes that were accepted before the failure.
  virtual Task<IoResult> write(std::span<const uint8_t> buf) = 0;
  // Tells the far side that no more data will come (half-close); reading stays possible.
  virtual Task<Error> closeWrite() = 0;
  // Closes both directions at once; pending operations fail. Safe to call more than once.
  virtual void close() = 0;

  // Absolute deadlines for pending and future operations; std::nullopt removes the deadline.
  virtual void setReadDeadline(std::optional<TimePoint> at) = 0;
  virtual void setWriteDeadline(std::optional<TimePoint> at) = 0;
  void setDeadline(std::optional<TimePoint> at) {
    setReadDeadline(at);
    setWriteDeadline(at);
  }

  virtual std::string localAddr() const { return {}; }
  virtual std::string remoteAddr() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes; fails with the read error (errEOF when the data ended before
// the buffer was full; `n` then tells how many bytes did arrive).
Task<IoResult> readFull(Stream& s, std::span<uint8_t> buf);

}  // namespace net
