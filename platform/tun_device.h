// The TUN device facility: a virtual network interface whose IP packets the process reads and
// writes through a file descriptor, each packet behind a 4-byte packet-information header.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/result.h"

namespace platform {

// The header in front of every packet on the descriptor.
constexpr size_t kTunHeaderSize = 4;

struct TunDevice {
  int fd = -1;       // the caller owns it; non-blocking, close-on-exec
  std::string name;  // the interface name the system assigned
};

// Creates a TUN device named after `name` ("utun" on macOS lets the system pick the number; on
// Linux a name like "dvtun%d" does the same) with the given MTU. Errors carry the system's
// reason; creating one needs administrator rights.
base::Result<TunDevice> createTunDevice(const std::string& name, int mtu);

// The name TUN mode creates its device with, one the system numbers itself: "utun" on macOS,
// "dvtun%d" on Linux.
const char* tunDeviceName();

// The header to put in front of an outgoing packet of IP version 4 or 6.
std::array<uint8_t, kTunHeaderSize> tunPacketHeader(uint8_t ipVersion);

}  // namespace platform
