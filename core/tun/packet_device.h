// Where the bridge's packets come from and go to: one whole IP packet per read and per write,
// without any device header (the device adds and strips its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/result.h"
#include "lib/net/asio.h"

namespace core {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads the next packet into buf and returns its length (a packet longer than buf arrives
  // cut short). Fails once the device is closed or broken.
  virtual net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf) = 0;
  // Writes one packet; fails once the device is closed or broken.
  virtual net::Task<base::Error> writePacket(std::span<const uint8_t> packet) = 0;
  // Ends pending and later reads and writes with an error. Safe more than once.
  virtual void close() = 0;
};

}  // namespace core
