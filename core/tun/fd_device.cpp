#include "core/tun/fd_device.h"

#include <array>
#include <cerrno>

#include "lib/base/format.h"
#include "lib/tunstack/packet.h"

namespace core {

FdPacketDevice::FdPacketDevice(net::Executor ex, const platform::TunDevice& device)
    : fd_(std::move(ex), device.fd), device_(device) {}

// Both directions try the descriptor first and wait for it only when it has nothing (or no
// room): at a packet per call, a trip through the reactor for every packet would cost more than
// the packet itself.
net::Task<base::Result<size_t>> FdPacketDevice::readPacket(std::span<uint8_t> buf, net::PacketOffload* offload) {
  std::array<uint8_t, platform::kMaxTunHeaderSize> header{};
  for (;;) {
    if (closed_) co_return base::errorf("tun device: closed");
    iovec parts[2] = {{header.data(), device_.headerSize}, {buf.data(), buf.size()}};
    ssize_t n = ::readv(fd_.native_handle(), parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await fd_.async_wait(net::asio::posix::descriptor_base::wait_read, net::useTuple);
      if (ec) co_return base::Error::fromCode(ec, base::strformat("tun device: read: %s", ec.message()));
      continue;
    }
    if (n < 0) {
      auto ec = boost::system::error_code(errno, boost::system::system_category());
      co_return base::Error::fromCode(ec, base::strformat("tun device: read: %s", ec.message()));
    }
    // Shorter than its header: nothing to hand on.
    if (static_cast<size_t>(n) < device_.headerSize) continue;
    *offload = platform::readTunHeader(device_, header.data());
    co_return static_cast<size_t>(n) - device_.headerSize;
  }
}

net::Task<base::Error> FdPacketDevice::writePacket(std::span<const iovec> parts, const net::PacketOffload& offload) {
  if (parts.empty() || parts[0].iov_len == 0) co_return base::Error();
  std::array<uint8_t, platform::kMaxTunHeaderSize> header{};
  platform::putTunHeader(device_, static_cast<const uint8_t*>(parts[0].iov_base)[0] >> 4, offload, header.data());
  std::array<iovec, 1 + tunstack::kMaxPacketParts> all;
  if (parts.size() > tunstack::kMaxPacketParts) co_return base::errorf("tun device: write: packet in too many pieces");
  all[0] = {header.data(), device_.headerSize};
  std::copy(parts.begin(), parts.end(), all.begin() + 1);
  for (;;) {
    if (closed_) co_return base::errorf("tun device: closed");
    // One write is one packet: the device takes it whole or not at all.
    ssize_t n = ::writev(fd_.native_handle(), all.data(), static_cast<int>(parts.size() + 1));
    if (n >= 0) co_return base::Error();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await fd_.async_wait(net::asio::posix::descriptor_base::wait_write, net::useTuple);
      if (ec) co_return base::Error::fromCode(ec, base::strformat("tun device: write: %s", ec.message()));
      continue;
    }
    auto ec = boost::system::error_code(errno, boost::system::system_category());
    co_return base::Error::fromCode(ec, base::strformat("tun device: write: %s", ec.message()));
  }
}

void FdPacketDevice::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  fd_.close(ignored);
}

}  // namespace core
