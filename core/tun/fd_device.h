// A packet device over a TUN file descriptor (platform/tun_device.h): every packet travels
// behind the device's header, which this class adds on writes and strips on reads.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/tun/packet_device.h"
#include "platform/tun_device.h"

namespace core {

class FdPacketDevice final : public PacketDevice {
 public:
  // Takes ownership of the device's descriptor (non-blocking); it is closed by close() or the
  // destructor.
  FdPacketDevice(net::Executor ex, const platform::TunDevice& device);

  net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf, net::PacketOffload* offload) override;
  net::Task<base::Error> writePacket(std::span<const iovec> parts, const net::PacketOffload& offload) override;
  void close() override;
  bool offloads() const override { return device_.offloads; }

 private:
  boost::asio::posix::stream_descriptor fd_;
  platform::TunDevice device_;  // its descriptor is fd_'s
  bool closed_ = false;
};

}  // namespace core
