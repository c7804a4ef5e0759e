// A packet device over a TUN file descriptor (platform/tun_device.h): every packet travels
// behind the device's 4-byte header, which this class adds on writes and strips on reads.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/tun/packet_device.h"

namespace core {

class FdPacketDevice final : public PacketDevice {
 public:
  // Takes ownership of `fd` (non-blocking); it is closed by close() or the destructor.
  FdPacketDevice(net::Executor ex, int fd);

  net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf) override;
  net::Task<base::Error> writePacket(std::span<const uint8_t> packet) override;
  void close() override;

 private:
  boost::asio::posix::stream_descriptor fd_;
  bool closed_ = false;
};

}  // namespace core
