// Plain blocking loopback sockets for byte-level proxy tests: the test plays the application on
// one side and the far server on the other, with time limits on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxytest {

using namespace std::chrono_literals;

class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(int fd) : fd_(fd) {}
  ~RawConn();
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConn& operator=(RawConn&& o) noexcept;

  // Connects to "127.0.0.1:PORT" or "[::1]:PORT"; throws when it cannot.
  static RawConn dial(const std::string& addr);

  bool valid() const { return fd_ >= 0; }
  // Sends everything; false when the peer is gone (no SIGPIPE).
  bool send(std::string_view bytes);
  void shutdownWrite();
  // Up to n bytes: fewer when the peer closed or the limit passed.
  std::string recvExactly(size_t n, std::chrono::milliseconds limit = 5s);
  // Everything until the peer closes (a reset counts as closed); nullopt when the limit passed.
  std::optional<std::string> recvToClose(std::chrono::milliseconds limit = 5s);
  // Whether the peer closed (or reset) within the limit without sending anything more.
  bool closedWithoutData(std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
};

class RawListener {
 public:
  // Listens on "127.0.0.1:0" or "[::1]:0" (any free port).
  explicit RawListener(const std::string& host = "127.0.0.1");
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string addr() const;
  // The next connection, or an invalid one when none came within the limit.
  RawConn accept(std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
  bool v6_ = false;
  uint16_t port_ = 0;
};

// A loopback port where nothing listens (connections are refused).
uint16_t refusedPort();
// Whether this machine has the IPv6 loopback address.
bool haveIPv6Loopback();

}  // namespace proxytest
