// A private network for the TUN tests: a network namespace of the test process's own, a TUN
// device in it and a test subnet routed into the device, plus plain blocking sockets for the
// kernel's side of the traffic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "platform/tun_device.h"
#include "tests/support/sandbox.h"

namespace tuntest {

using testsupport::enterOwnNetworkNamespace;
using testsupport::runIp;

// Creates a TUN device in the current namespace with address 10.111.222.1/24, up, and the
// route of `subnet` into it, with the kernel's offloads or without. The route and the device go
// away when the descriptor is closed.
base::Result<platform::TunDevice> tunWithRoute(const std::string& subnet, bool offloads = true);

// The byte at `offset` of the test stream number `seed`: a sequence that shows a lost,
// doubled or moved byte.
inline uint8_t streamByte(uint64_t offset, uint8_t seed) {
  return static_cast<uint8_t>(((offset * 2654435761u) >> 11) ^ (offset >> 8) ^ seed);
}

// Blocking sockets with a hang guard: every send and receive fails after 60 s of silence.
int connectTcp(const std::string& ip, uint16_t port);      // -1 on failure
int listenLoopback(uint16_t* port);                        // -1 on failure
// Sends `total` bytes of stream `seed`; false when a send failed (errno tells why).
bool sendStream(int fd, uint64_t total, uint8_t seed);
struct Received {
  uint64_t bytes = 0;
  uint64_t wrong = 0;  // bytes that differ from the stream
  int endErrno = 0;    // 0 for an orderly end of data, else the receive's errno
};
// Receives until the end of data or an error, checking each byte against stream `seed` from
// offset `from` on; stops early once `limit` bytes have arrived.
Received receiveStream(int fd, uint8_t seed, uint64_t limit = UINT64_MAX, uint64_t from = 0);

}  // namespace tuntest
