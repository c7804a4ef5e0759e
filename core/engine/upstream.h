// The far side of one proxied connection: a connection (direct or through the node) or a stream
// of the relay network's session, with the way it took.
#pragma once

#include <span>
#include <string>

#include "core/traffic/stats.h"
#include "lib/net/stream.h"

namespace core {

struct upstream {
  net::StreamPtr conn;    // the direct and node ways
  net::StreamPtr stream;  // the relay-network way
  std::string via;        // "direct", "node", or the exit's host name

  net::Task<net::IoResult> Write(std::span<const uint8_t> data);
  void Close();
  // Relays the client connection with this upstream until either side ends (the caller then
  // closes both).
  net::Task<> relay(net::StreamPtr client, stats& st);
};

}  // namespace core
