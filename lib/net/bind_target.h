// Where a dialled socket leaves from: a local address and, while TUN mode runs, the interface
// that carries it, so the connection can never be routed back into the tunnel.
#pragma once

#include <string>

#include "lib/base/result.h"
#include "lib/net/asio.h"

namespace net {

struct BindTarget {
  // How this system ties a socket to an interface (platform::tieSocketToInterface): the system's
  // own call, which lib/ cannot make, handed in by whoever found the interface.
  using TieFn = base::Error (*)(int fd, unsigned ifIndex, const std::string& ifName);

  // The address alone: the socket is bound to it, the system picks the interface.
  BindTarget(asio::ip::address addr) : ip(addr) {}  // NOLINT: an address is a target
  BindTarget(asio::ip::address addr, unsigned index, std::string name, TieFn tieFn)
      : ip(addr), ifIndex(index), ifName(std::move(name)), tie(tieFn) {}

  asio::ip::address ip;
  unsigned ifIndex = 0;  // the interface carrying `ip`; 0 when the socket is not tied to one
  std::string ifName;
  TieFn tie = nullptr;

  bool tied() const { return ifIndex != 0 && tie; }
  bool operator==(const BindTarget&) const = default;
};

// Ties an open socket to the target's interface before it connects, through the target's `tie`.
// Nothing happens for a target that is not tied. Returns the system's refusal ("tie socket to
// eth0: Operation not permitted"); nothing is changed then.
base::Error tieToInterface(int fd, const BindTarget& target);

}  // namespace net
