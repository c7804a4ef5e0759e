// Loopback ports for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// "127.0.0.1:PORT" with a free port.
std::string freeLoopbackAddr();
// True once something accepts connections on 127.0.0.1:port.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit);

}  // namespace testsupport
