// Loopback ports for tests.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// 127.0.0.1:port as a socket address, for tests and benchmarks on plain sockets.
sockaddr_in loopbackSockaddr(uint16_t port);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// "127.0.0.1:PORT" with a free port.
std::string freeLoopbackAddr();
// `n` different "127.0.0.1:PORT" addresses, free a moment ago. Each port is held until all are
// chosen: ports chosen one by one may repeat, as the system can hand a just-released port out
// again.
std::vector<std::string> freeLoopbackAddrs(size_t n);
// Keeps a port on 127.0.0.1 taken (listening, never accepting) until released or destroyed.
// The socket is not inherited by child processes.
class PortHolder {
 public:
  PortHolder();  // a free port
  explicit PortHolder(uint16_t port);
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where a connection never completes: its listener's accept queue is full
// (room for one, taken by a connection of its own that is never accepted), so the system drops
// every further SYN and a dial waits until its own time limit, as with a host that never
// answers. Needs no privileges.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void closeAll();
  int listener_ = -1, filler_ = -1;
  uint16_t port_ = 0;
};

// True once something accepts connections on 127.0.0.1:port.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit);
// The same for an IPv4 address of this namespace's reach (false at once for anything else).
bool waitForPort(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit);

}  // namespace testsupport
