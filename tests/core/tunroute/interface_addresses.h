// Interface address entries as the system lists them, written briefly for tests.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "core/tunroute/physical.h"

namespace tunroutetest {

inline core::InterfaceAddress v4(std::string name, unsigned index, const char* ip, bool up = true, bool loopback = false) {
  core::InterfaceAddress a{std::move(name), index, up, loopback, AF_INET, {}};
  ::inet_pton(AF_INET, ip, a.bytes.data());
  return a;
}

inline core::InterfaceAddress v6(std::string name, unsigned index, const char* ip) {
  core::InterfaceAddress a{std::move(name), index, true, false, AF_INET6, {}};
  ::inet_pton(AF_INET6, ip, a.bytes.data());
  return a;
}

// An entry without an address (an interface that is up but unnumbered).
inline core::InterfaceAddress noAddress(std::string name, unsigned index) {
  return core::InterfaceAddress{std::move(name), index, true, false, 0, {}};
}

}  // namespace tunroutetest
