// Tying a socket to one network interface before it connects, so that its packets leave through
// that interface whatever the routing table says: TUN mode's own connections, which must never
// be routed back into the tunnel. Handed to lib/net inside a net::BindTarget by whoever found the
// interface (core/tunroute), since lib/ cannot call this layer itself.
#pragma once

#include <string>

#include "lib/base/result.h"

namespace platform {

// Linux: SO_BINDTODEVICE with the interface's name. macOS: IP_BOUND_IF with its index, or
// IPV6_BOUND_IF for an IPv6 socket. Fails with the system's reason ("Operation not
// permitted"), the socket then left as it was.
base::Error tieSocketToInterface(int fd, unsigned ifIndex, const std::string& ifName);

}  // namespace platform
