#include "core/tun/fd_device.h"

#include <array>

#include "lib/base/format.h"
#include "platform/tun_device.h"

namespace core {

FdPacketDevice::FdPacketDevice(net::Executor ex, int fd) : fd_(std::move(ex), fd) {}

net::Task<base::Result<size_t>> FdPacketDevice::readPacket(std::span<uint8_t> buf) {
  std::array<uint8_t, platform::kTunHeaderSize> header{};
  for (;;) {
    if (closed_) co_return base::errorf("tun device: closed");
    std::array<net::asio::mutable_buffer, 2> parts{net::asio::buffer(header), net::asio::buffer(buf.data(), buf.size())};
    auto [ec, n] = co_await fd_.async_read_some(parts, net::useTuple);
    if (ec) co_return base::Error::fromCode(ec, base::strformat("tun device: read: %s", ec.message()));
    // Shorter than its header: nothing to hand on.
    if (n >= header.size()) co_return n - header.size();
  }
}

net::Task<base::Error> FdPacketDevice::writePacket(std::span<const uint8_t> packet) {
  if (closed_) co_return base::errorf("tun device: closed");
  if (packet.empty()) co_return base::Error();
  auto header = platform::tunPacketHeader(packet[0] >> 4);
  std::array<net::asio::const_buffer, 2> parts{net::asio::buffer(header), net::asio::buffer(packet.data(), packet.size())};
  // One write is one packet: the device takes it whole or not at all.
  auto [ec, n] = co_await fd_.async_write_some(parts, net::useTuple);
  if (ec) co_return base::Error::fromCode(ec, base::strformat("tun device: write: %s", ec.message()));
  co_return base::Error();
}

void FdPacketDevice::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  fd_.close(ignored);
}

}  // namespace core
