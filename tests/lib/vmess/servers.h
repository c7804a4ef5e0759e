// Loopback peers for the VMess tests: an echo target behind v2ray, and a data pattern whose every
// byte can be checked on arrival.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/net/asio.h"
#include "lib/net/tcp.h"

namespace vmesstest {

// A deterministic byte stream: the same seed gives the same bytes, in any piece sizes.
class pattern {
 public:
  explicit pattern(uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      b = static_cast<uint8_t>(x_ >> 32);
    }
  }

 private:
  uint64_t x_;
};

// What the echo server saw on its connections.
struct EchoStats {
  int accepted = 0;
  int sawEOF = 0;  // connections whose client side half-closed (EOF read)
  uint64_t bytes = 0;
};

// Echoes every connection on a loopback address until the client half-closes, then half-closes
// back. Runs on the executor it was started on.
class echoServer {
 public:
  // `host` is "127.0.0.1" or "::1".
  static std::shared_ptr<echoServer> start(net::Executor ex, const std::string& host);
  uint16_t port() const { return port_; }
  std::string addr() const;
  const EchoStats& stats() const { return *stats_; }
  void stop();

 private:
  echoServer(net::tcp::acceptor acc, std::string host);
  net::tcp::acceptor acc_;
  std::string host_;
  uint16_t port_;
  std::shared_ptr<EchoStats> stats_ = std::make_shared<EchoStats>();
};

}  // namespace vmesstest
