// Who a captured flow is between: the destination the application wanted to reach (the local
// side, as the stack sees it) and the application's own address.
#pragma once

#include <cstdint>
#include <string>

#include "lib/net/asio.h"

namespace tunstack {

struct FlowId {
  net::asio::ip::address localAddr;   // the destination the application asked for
  uint16_t localPort = 0;
  net::asio::ip::address remoteAddr;  // the application's side
  uint16_t remotePort = 0;
};

// The destination as "host:port", an IPv6 host in square brackets.
std::string destinationText(const FlowId& id);

}  // namespace tunstack
