/*
 * Sets up a routed TUN device and provides the blocking socket helpers that drive test traffic
 * through it. Sender and receiver compute the same byte sequence from an offset and a seed, so
 * neither has to keep or exchange the expected data. Failures come back as return values, with
 * errno describing socket errors.
 */
#include "tests/core/tun/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "tests/support/process.h"

namespace tuntest {

base::Result<platform::TunDevice> tunWithRoute(const std::string& subnet, bool offloads) {
  auto dev = platform::createTunDevice("dvtun%d", 1400, offloads);
  if (!dev) return dev.error();
  // The order matters: the kernel refuses a route through a device that is not up yet.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.111.222.1/24", "dev", dev->name},
           {"link", "set", dev->name, "up"},
           {"route", "add", subnet, "dev", dev->name}}) {
    if (auto err = runIp(args)) {
      ::close(dev->fd);
      return err;
    }
  }
  return dev;
}

namespace {
void guard(int fd) {
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

int connectTcp(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because on Linux the send timeout also bounds a blocking connect.
  guard(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is still zero here, so bind picks a free one and getsockname writes it back into sa.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

bool sendStream(int fd, uint64_t total, uint8_t seed) {
  guard(fd);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t sent = 0;
  while (sent < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    for (size_t i = 0; i < n; i++) buf[i] = streamByte(sent + i, seed);
    size_t off = 0;
    while (off < n) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
      // the test process. A send may take only part of the buffer, hence the inner loop.
      ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  return true;
}

Received receiveStream(int fd, uint8_t seed, uint64_t limit, uint64_t from) {
  guard(fd);
  Received r;
  std::vector<uint8_t> buf(64 * 1024);
  while (r.bytes < limit) {
    // Never asks for more than the limit leaves, so later bytes stay in the socket. After a call
    // with limit 262144, a second one with from = 262144 carries on at the right byte.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - r.bytes));
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n == 0) break;
    if (n < 0) {
      r.endErrno = errno;
      break;
    }
    for (ssize_t i = 0; i < n; i++)
      if (buf[static_cast<size_t>(i)] != streamByte(from + r.bytes + static_cast<uint64_t>(i), seed)) r.wrong++;
    // Advanced only after the check, which uses r.bytes as the position of the buffer's first
    // byte.
    r.bytes += static_cast<uint64_t>(n);
  }
  return r;
}

}  // namespace tuntest
