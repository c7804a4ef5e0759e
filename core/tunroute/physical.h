// The physical network interface while TUN mode runs: its IPv4 address (the service's own
// connections leave from it) and binding a socket to it so those connections never loop back
// into the tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace core {

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  int family = 0;                   // AF_INET or AF_INET6; anything else has no address
  std::array<uint8_t, 16> bytes{};  // 4 bytes for AF_INET, 16 for AF_INET6
};

// The system's list, in its order.
base::Result<std::vector<InterfaceAddress>> listInterfaceAddresses();

// The first usable IPv4 address: interfaces that are loopback, down or named like "utun" are
// skipped; an IPv4 (or IPv4-mapped) address counts unless it is loopback, link-local
// (169.254.x.x) or multicast. None: "no usable physical IPv4 address found".
base::Result<std::string> choosePhysicalIP(const std::vector<InterfaceAddress>& addrs);
base::Result<std::string> detectPhysicalIP();

// The index of the first interface that carries exactly `ip`; 0 when none (or unreadable).
unsigned interfaceIndexForIP(const std::vector<InterfaceAddress>& addrs, const std::string& ip);
unsigned interfaceIndexForIP(const std::string& ip);

// Ties socket `fd` to the interface that carries `localIP` before it connects (Linux:
// SO_BINDTODEVICE by the interface's name; macOS: IP_BOUND_IF / IPV6_BOUND_IF by its index).
// Returns false and leaves the socket as it was when no interface carries the address or the
// system refuses; the connection may go on unbound.
bool bindSocketToPhysical(int fd, const std::string& localIP);

}  // namespace core
