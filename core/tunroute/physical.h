// The physical network interface while TUN mode runs: its IPv4 address (the service's own
// connections leave from it) and binding a socket to it so those connections never loop back
// into the tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/net/bind_target.h"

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

// Where direct sockets leave from while TUN mode runs: `ip` and the interface that carries it
// (its index and name, tied with platform::tieSocketToInterface). An address on no interface
// gives a target with the address alone; text that is no address gives none.
std::optional<net::BindTarget> physicalBindTarget(const std::vector<InterfaceAddress>& addrs, const std::string& ip);
std::optional<net::BindTarget> physicalBindTarget(const std::string& ip);

// The way out of the machine that TUN mode relies on: the default IPv4 gateway and the
// physical address direct sockets are bound to. Two paths compare equal when nothing that the
// routes or the bindings use has changed.
struct PhysicalPath {
  std::string ip;          // empty when the machine has no usable IPv4 address
  std::string ifName;      // the interface carrying `ip`
  std::string gateway;     // the default gateway's address; empty when there is no default route
  std::string gatewayDev;  // the default route's interface
  bool operator==(const PhysicalPath&) const = default;
};
// "192.0.2.10 on eth0 via 192.0.2.1" (or "no address", "no gateway").
std::string describePath(const PhysicalPath& p);

// The address is the first usable one (as choosePhysicalIP) on the default route's interface,
// so the bound sockets and the gateway agree; when that interface has none, or there is no
// default route, the first usable one of all interfaces.
PhysicalPath choosePhysicalPath(const std::vector<InterfaceAddress>& addrs, const std::string& gateway,
                                const std::string& gatewayDev);
// The system's: its interfaces and its default route (Linux: ip -4 route show default; macOS:
// route -n get default). An address that cannot be found leaves `ip` empty.
PhysicalPath detectPhysicalPath();

// Ties socket `fd` to the interface that carries `localIP` before it connects (Linux:
// SO_BINDTODEVICE by the interface's name; macOS: IP_BOUND_IF / IPV6_BOUND_IF by its index).
// Returns false and leaves the socket as it was when no interface carries the address or the
// system refuses; the connection may go on unbound.
bool bindSocketToPhysical(int fd, const std::string& localIP);

}  // namespace core
