// The far side of one proxied connection: a connection (direct or through the node) or a stream
// of the relay network's session, with the way it took. It owns what it holds: whatever way the
// handler leaves, the connection or stream is closed when the upstream goes.
#pragma once

#include <span>
#include <string>

#include "core/traffic/stats.h"
#include "lib/net/owned.h"
#include "lib/net/stream.h"

namespace core {

class Upstream {
 public:
  // A TCP-like connection: the direct way ("direct") and the node's ("node").
  static Upstream overConn(net::Owned<net::Stream> conn, std::string via);
  // A multiplexed stream of the relay network, with the granted exit's host name.
  static Upstream overStream(net::Owned<net::Stream> stream, std::string exitHost);

  Upstream(Upstream&&) noexcept = default;
  Upstream& operator=(Upstream&&) noexcept = default;  // closes what it held before

  // The connection of the direct and node ways (null for the relay-network way or once closed).
  net::StreamPtr conn() const { return multiplexed_ ? nullptr : held_.get(); }
  // The stream of the relay-network way (null for the other ways or once closed).
  net::StreamPtr stream() const { return multiplexed_ ? held_.get() : nullptr; }
  // "direct", "node", or the exit's host name.
  const std::string& via() const { return via_; }

  // Writes all of `data` to the stream or connection, or fails (errClosed once closed).
  net::Task<net::IoResult> Write(std::span<const uint8_t> data);
  // Closes the stream or connection now; also done when the upstream goes. Safe more than once.
  void Close() { held_.close(); }
  // Relays the client connection with this upstream (net::relay), counting into `st`, until the
  // relay is over: for a connection, when either direction ends (both are closed then); for a
  // stream, when both directions have ended, or 120 s after the first did (both are closed
  // then). Returns at once when the upstream is already closed.
  net::Task<> relay(net::StreamPtr client, Stats& st);

 private:
  Upstream(net::Owned<net::Stream> held, bool multiplexed, std::string via)
      : held_(std::move(held)), multiplexed_(multiplexed), via_(std::move(via)) {}

  net::Owned<net::Stream> held_;
  bool multiplexed_;
  std::string via_;
};

}  // namespace core
