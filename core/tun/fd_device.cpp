#include "core/tun/fd_device.h"

#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "lib/base/format.h"
#include "platform/tun_device.h"

namespace core {

FdPacketDevice::FdPacketDevice(net::Executor ex, int fd) : fd_(std::move(ex), fd) {}

// Both directions try the descriptor first and wait for it only when it has nothing (or no
// room): at a packet per call, a trip through the reactor for every packet would cost more than
// the packet itself.
net::Task<base::Result<size_t>> FdPacketDevice::readPacket(std::span<uint8_t> buf) {
  std::array<uint8_t, platform::kTunHeaderSize> header{};
  for (;;) {
    if (closed_) co_return base::errorf("tun device: closed");
    iovec parts[2] = {{header.data(), header.size()}, {buf.data(), buf.size()}};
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
    if (static_cast<size_t>(n) >= header.size()) co_return static_cast<size_t>(n) - header.size();
  }
}

net::Task<base::Error> FdPacketDevice::writePacket(std::span<const uint8_t> packet) {
  if (packet.empty()) co_return base::Error();
  auto header = platform::tunPacketHeader(packet[0] >> 4);
  for (;;) {
    if (closed_) co_return base::errorf("tun device: closed");
    // One write is one packet: the device takes it whole or not at all.
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    ssize_t n = ::writev(fd_.native_handle(), parts, 2);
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
