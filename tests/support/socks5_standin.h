// A minimal SOCKS5 server for tests, on the caller's network loop: it either carries every
// CONNECT to one fixed loopback target (whatever destination was asked), refuses it with a
// reply code, answers the greeting with a method it does not support, or accepts and never
// answers. It records the destinations asked for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/net/tcp.h"

namespace testsupport {

class Socks5Standin : public std::enable_shared_from_this<Socks5Standin> {
  struct Key {};

 public:
  enum class Mode { Redirect, Refuse, BadMethod, Hold };

  // Listens on 127.0.0.1 (a free port) on `ex`. Redirect dials `redirectTo`; Refuse answers
  // with `refuseCode`. Call from any thread.
  static std::shared_ptr<Socks5Standin> start(net::Executor ex, Mode mode, std::string redirectTo = {},
                                              uint8_t refuseCode = 0x05);
  Socks5Standin(Key, net::Executor ex, net::tcp::acceptor acceptor, Mode mode, std::string redirectTo,
                uint8_t refuseCode);

  std::string addr() const { return addr_; }
  size_t accepted() const;
  std::vector<std::string> destinations() const;  // "host:port" of each request, in order
  // Blocks (not on the loop) until `n` connections were accepted, at most `limit`.
  bool waitAccepted(size_t n, std::chrono::milliseconds limit) const;
  // Closes one connection held in Hold mode; false when none is held. Call from any thread.
  bool releaseOne();
  // Stops listening and closes every connection. Call from any thread.
  void stop();

 private:
  static net::Task<> acceptLoop(std::shared_ptr<Socks5Standin> self);
  static net::Task<> serve(std::shared_ptr<Socks5Standin> self, std::shared_ptr<net::TcpStream> client);
  void noteAccepted();

  net::Executor ex_;
  net::tcp::acceptor acceptor_;
  Mode mode_;
  std::string redirectTo_;
  uint8_t refuseCode_;
  std::string addr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t accepted_ = 0;
  std::vector<std::string> destinations_;
  std::vector<net::StreamPtr> open_;  // loop only
};

}  // namespace testsupport
