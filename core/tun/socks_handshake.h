// The SOCKS5 client side that hands a captured connection to the local SOCKS5 port: no
// authentication, CONNECT to the destination the application asked for.
#pragma once

#include "lib/net/stream.h"
#include "lib/tunstack/flow_id.h"

namespace core {

// The CONNECT for id's destination through net::socksConnect (address type 1 for IPv4, 4 for
// IPv6), its replies read. Errors: "socks: bad method reply %x" (the two bytes), "socks: connect
// refused (%d)" (the reply code), or the stream's error.
net::Task<base::Error> socksHandshake(net::Stream& conn, const tunstack::FlowId& id);

}  // namespace core
