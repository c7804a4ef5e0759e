// Where a dialled socket leaves from: a local address and, while TUN mode runs, the interface
// that carries it, so the connection can never be routed back into the tunnel.
#pragma once

#include <string>

#include "lib/base/result.h"
#include "lib/net/asio.h"

namespace net {

struct BindTarget {
  // The address alone: the socket is bound to it, the system picks the interface.
  BindTarget(asio::ip::address addr) : ip(addr) {}  // NOLINT: an address is a target
  BindTarget(asio::ip::address addr, unsigned index, std::string name)
      : ip(addr), ifIndex(index), ifName(std::move(name)) {}

  asio::ip::address ip;
  unsigned ifIndex = 0;  // the interface carrying `ip`; 0 when the socket is not tied to one
  std::string ifName;

  bool tied() const { return ifIndex != 0; }
  bool operator==(const BindTarget&) const = default;
};

// Ties an open socket to the target's interface before it connects (Linux: SO_BINDTODEVICE by
// name; macOS: IP_BOUND_IF, or IPV6_BOUND_IF for an IPv6 socket, by index). Nothing happens for
// a target that is not tied. Returns the system's refusal; nothing is changed then.
base::Error tieToInterface(int fd, const BindTarget& target);

}  // namespace net
