/*
 * Turns address text into blocking TCP sockets and polls before each recv or accept, so that
 * waiting for input ends at a deadline. A call with a limit fixes one end time at its start and
 * shares it among all its waits, so a peer that trickles bytes cannot stretch it. Dialling and
 * listening both go through parse and so accept the same address forms. A connection owns its
 * descriptor, with -1 meaning none, and a move hands it over.
 */
#include "tests/core/proxy/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/ports.h"

namespace proxytest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever"; a deadline already
// past still gets one immediate look at the descriptor.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable (data, end or error); false when the limit passed.
bool waitReadable(int fd, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out again on each pass, so a signal that interrupts the wait does
    // not restart the full limit.
    int rc = ::poll(&p, 1, msLeft(end));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:80" splits at index 5
// into "[::1]" and 80. The family is chosen by the opening bracket, and len is set to match,
// because connect and bind want the size of the concrete address type.
Address parse(const std::string& addr) {
  Address a;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + addr);
  std::string host = addr.substr(0, colon);
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
  if (host.size() >= 2 && host.front() == '[') {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    // inet_pton takes the address without brackets, so the first and last characters are cut off.
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s6->sin6_addr) != 1)
      throw std::runtime_error("bad address " + addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) throw std::runtime_error("bad address " + addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

}  // namespace

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak when the new one replaces it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RawConn RawConn::dial(const std::string& addr) {
  Address a = parse(addr);
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Owned before connect is tried, so the throw below closes the socket.
  RawConn conn(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) throw std::runtime_error("cannot connect to " + addr);
  return conn;
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string RawConn::recvExactly(size_t n, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!waitReadable(fd_, end)) break;
    // Asks for no more than is still missing, so bytes beyond n stay in the socket for the next
    // call.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::optional<std::string> RawConn::recvToClose(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string out;
  char buf[65536];
  for (;;) {
    // On a timeout the bytes collected so far are dropped with the result.
    if (!waitReadable(fd_, end)) return std::nullopt;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

bool RawConn::closedWithoutData(std::chrono::milliseconds limit) {
  auto rest = recvToClose(limit);
  return rest && rest->empty();
}

RawListener::RawListener(const std::string& host) : v6_(host.find(':') != std::string::npos) {
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  Address a = parse((v6_ ? "[" + host + "]" : host) + ":0");
  fd_ = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("cannot listen on " + host);
  socklen_t len = sizeof a.ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.ss), &len);
  port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawListener::addr() const {
  return (v6_ ? std::string("[::1]") : std::string("127.0.0.1")) + ":" + std::to_string(port_);
}

RawConn RawListener::accept(std::chrono::milliseconds limit) {
  if (!waitReadable(fd_, Clock::now() + limit)) return RawConn();
  // A failed accept gives -1, which makes the same invalid connection as a timeout.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return RawConn(fd);
}

uint16_t refusedPort() { return testsupport::freePort(); }

bool haveIPv6Loopback() {
  try {
    // Binding to ::1 is the test itself: the constructor throws when the address cannot be used,
    // and the probe closes on return.
    RawListener probe("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace proxytest
