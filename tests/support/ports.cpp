#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

sockaddr_in loopbackSockaddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackSockaddr(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string freeLoopbackAddr() { return "127.0.0.1:" + std::to_string(freePort()); }

std::vector<std::string> freeLoopbackAddrs(size_t n) {
  std::vector<PortHolder> held(n);
  std::vector<std::string> out;
  for (const auto& h : held) {
    if (!h.ok()) throw std::runtime_error("no free port");
    out.push_back(h.addr());
  }
  return out;
}

PortHolder::PortHolder() : PortHolder(0) {}

PortHolder::PortHolder(uint16_t port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopbackSockaddr(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
    release();
    return;
  }
  // Port 0 takes a free one in the same step, so no other process can slip in between.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SilentPort::SilentPort() {
  auto fail = [this](const char* what) {
    closeAll();
    throw std::runtime_error(std::string("silent port: ") + what);
  };
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackSockaddr(0);
  socklen_t len = sizeof a;
  // A backlog of 0 leaves room for one connection in the queue: the filler takes it.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("no listener");
  port_ = ntohs(a.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no filler");
}

SilentPort::~SilentPort() { closeAll(); }

void SilentPort::closeAll() {
  if (filler_ >= 0) ::close(std::exchange(filler_, -1));
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
}

namespace {
// The test ports come from the ephemeral range, so a connect to one where nothing listens yet can
// pick that very port as its own and connect to itself (TCP simultaneous open): that is not a
// server being up.
bool connectedToItself(int fd, const sockaddr_in& peer) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  return self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr;
}
}  // namespace

bool waitForPort(uint16_t port, std::chrono::milliseconds limit) { return waitForPort("127.0.0.1", port, limit); }

bool waitForPort(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in a = loopbackSockaddr(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !connectedToItself(fd, a);
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
