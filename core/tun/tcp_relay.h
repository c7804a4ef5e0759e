// One captured TCP connection carried through the local SOCKS5 port.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "lib/net/stream.h"
#include "lib/tunstack/tcp_conn.h"

namespace core {

// The SOCKS connections of the relays under way, so that a stop can end them all at once.
struct OpenRelays {
  std::set<net::StreamPtr> upstreams;
  bool stopping = false;
};

struct RelayOptions {
  std::string socksAddr;                 // the local SOCKS5 port, "host:port"
  std::chrono::milliseconds dialTimeout{10000};
  // How long the second direction may go on after the first one ended.
  std::chrono::milliseconds grace{std::chrono::seconds(120)};
};

// Dials the SOCKS5 port, asks it for the connection's destination, then copies both ways until
// both directions have ended (or `grace` after the first did). Both connections are closed on
// every way out. Errors: the dial's error, or the handshake's (socksHandshake); the relay
// itself ends without one.
net::Task<base::Error> relayCaptured(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                                     std::shared_ptr<OpenRelays> open);

}  // namespace core
