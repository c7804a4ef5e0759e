// Where the bridge's packets come from and go to: one whole IP packet per read and per write,
// without any device header (the device adds and strips its own), with what the device's side
// does for it (large TCP segments, checksums: lib/net/packet_offload.h) where it has offloads.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/packet_offload.h"

namespace core {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads the next packet into buf and returns its length (a packet longer than buf arrives
  // cut short), with what its header said in *offload. Fails once the device is closed or
  // broken.
  virtual net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf, net::PacketOffload* offload) = 0;
  // Writes one packet given in pieces, in one write; fails once the device is closed or broken.
  virtual net::Task<base::Error> writePacket(std::span<const iovec> parts, const net::PacketOffload& offload) = 0;
  // Ends pending and later reads and writes with an error. Safe more than once.
  virtual void close() = 0;
  // Whether the device takes large TCP segments and leaves TCP checksums to the kernel.
  virtual bool offloads() const { return false; }
};

}  // namespace core
