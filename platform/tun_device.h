// The TUN device facility: a virtual network interface whose IP packets the process reads and
// writes through a file descriptor, each packet behind a small header of the system's.
//
// On Linux the device is opened with offloads where the kernel has them: packets then travel
// with a header that says which work the other side does (lib/net/packet_offload.h). The kernel
// hands over TCP segments of up to 64 KiB and takes them back the same way, cutting them into
// packets of the device's MTU itself; no packet larger than the MTU crosses the interface. A
// macOS utun has no offloads: one packet of at most the MTU per read and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/result.h"
#include "lib/net/packet_offload.h"

namespace platform {

// The longest header any system puts in front of a packet.
constexpr size_t kMaxTunHeaderSize = 16;

struct TunDevice {
  int fd = -1;             // the caller owns it; non-blocking, close-on-exec
  std::string name;        // the interface name the system assigned
  size_t headerSize = 4;   // bytes in front of every packet on the descriptor
  bool offloads = false;   // large TCP segments and partial checksums both ways (Linux)
};

// Creates a TUN device named after `name` ("utun" on macOS lets the system pick the number; on
// Linux a name like "dvtun%d" does the same) with the given MTU, with offloads where the system
// has them and `offloads` is true. Errors carry the system's reason; creating one needs
// administrator rights.
base::Result<TunDevice> createTunDevice(const std::string& name, int mtu, bool offloads = true);

// The name TUN mode creates its device with, one the system numbers itself: "utun" on macOS,
// "dvtun%d" on Linux.
const char* tunDeviceName();

// Writes the header (dev.headerSize bytes) for an outgoing packet of IP version 4 or 6; the
// offload part is used only on a device with offloads.
void putTunHeader(const TunDevice& dev, uint8_t ipVersion, const net::PacketOffload& offload, uint8_t* header);

// What the header of an incoming packet says (nothing on a device without offloads).
net::PacketOffload readTunHeader(const TunDevice& dev, const uint8_t* header);

}  // namespace platform
