// Tying a socket to the network interface that carries a given local address, so its packets
// leave through that interface whatever the routing table says (a VPN's catch-all routes
// included). Binding to the address alone does not do that on Linux: the route is still chosen
// by the destination.
#pragma once

#include "lib/net/asio.h"

namespace net {

// Linux: SO_BINDTODEVICE with the interface's name; macOS: IP_BOUND_IF / IPV6_BOUND_IF with its
// index. False (and the socket left as it was) when no interface carries `local` or the system
// refuses, for example without the privilege; callers may go on unbound.
bool bindToInterfaceOf(int fd, const asio::ip::address& local);

}  // namespace net
