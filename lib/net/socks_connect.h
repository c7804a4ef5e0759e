// The client side of a SOCKS5 CONNECT without authentication, as spoken to the service's own
// local SOCKS5 port (the TUN bridge's captured connections, the tunnel resolver's upstream).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "lib/net/asio.h"
#include "lib/net/stream.h"

namespace net {

// Asks the SOCKS5 server on `conn` to connect to host:port: an IPv4 literal (or IPv4-mapped
// IPv6) goes as address type 1, another IP literal as type 4, a name as type 3 (at most 255
// bytes: "socks: hostname too long"). Fails with "socks: bad method reply %x" when the server
// does not take "no authentication", "socks: connect refused (%d)" with the reply code, or the
// stream's error. The server's reply is read in the 10-byte IPv4 form the local server uses.
Task<base::Error> socksConnect(Stream& conn, std::string_view host, uint16_t port);

}  // namespace net
