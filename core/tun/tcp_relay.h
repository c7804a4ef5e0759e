// One captured TCP connection carried through the local SOCKS5 port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/net/conn_table.h"
#include "lib/net/stream.h"
#include "lib/tunstack/tcp_conn.h"

namespace core {

struct RelayOptions {
  std::string socksAddr;                 // the local SOCKS5 port, "host:port"
  std::chrono::milliseconds dialTimeout{10000};
  // How long the second direction may go on after the first one ended.
  std::chrono::milliseconds grace{std::chrono::seconds(120)};
};

// Dials the SOCKS5 port, asks it for the connection's destination, then relays both ways with
// half-closes (net::relay) until both directions have ended, or `grace` after the first did.
// The SOCKS connection is in `open` while it lasts, so that stopping the table ends every relay
// at once; its stop also ends a dial under way (the error wraps net::errCanceled()), and a relay
// that has just dialled ends without an error. Both
// connections are closed on every way out. Errors: the dial's error, or the handshake's
// (socksHandshake); the relay itself ends without one.
net::Task<base::Error> relayCaptured(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                                     std::shared_ptr<net::ConnTable> open);

}  // namespace core
