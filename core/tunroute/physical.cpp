/*
 * Finds the interface and IPv4 address that lead out of the machine beside the tunnel, and
 * prepares sockets to leave through them. listInterfaceAddresses() turns the system's list into
 * plain values, and the choosing functions work on that list alone, so they give the same answer
 * for the same input. detectPhysicalPath() joins the list with the default route, while
 * physicalBindTarget() goes the other way, from an address back to its interface. No state is kept
 * between calls; the overloads without a list read the system afresh.
 */
#include "core/tunroute/physical.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/tunroute/route_switch.h"
#include "lib/base/format.h"
#include "platform/socket_tie.h"

namespace core {

namespace {

// The IPv4 address in `a` (also when IPv4-mapped), or false.
bool ipv4Of(const InterfaceAddress& a, std::array<uint8_t, 4>* out) {
  if (a.family == AF_INET) {
    std::memcpy(out->data(), a.bytes.data(), 4);
    return true;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memcpy(out->data(), a.bytes.data() + 12, 4);
    return true;
  }
  return false;
}

// `ip` parsed the way interface addresses are stored.
bool parseIP(const std::string& ip, int* family, std::array<uint8_t, 16>* bytes) {
  // The zero fill matters because interfaceIndexForIP() compares all 16 bytes: an IPv4 address
  // uses the first four, and the rest must match the zeros in InterfaceAddress.
  bytes->fill(0);
  if (::inet_pton(AF_INET, ip.c_str(), bytes->data()) == 1) {
    *family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), bytes->data()) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::errorf("list interfaces: %s", std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.index = ::if_nametoindex(a.name.c_str());
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may have no address at all or one of another family. It is still listed, with
    // family 0, and matches no address search.
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// The text of `a` when it is a usable physical IPv4 address, else empty.
std::string usablePhysicalIPv4(const InterfaceAddress& a) {
  // "utun": macOS's tunnel devices (other VPNs', and ours); "dvtun": ours on Linux.
  if (a.loopback || !a.up || a.name.find("utun") != std::string::npos || a.name.rfind("dvtun", 0) == 0) return {};
  std::array<uint8_t, 4> v4{};
  if (!ipv4Of(a, &v4)) return {};
  bool loopback = v4[0] == 127;
  bool linkLocal = v4[0] == 169 && v4[1] == 254;
  bool multicast = v4[0] >= 224 && v4[0] <= 239;
  // Other ranges pass, private ones such as 192.168.x.x included, since that is what a machine
  // behind a router usually has.
  if (loopback || linkLocal || multicast) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, v4.data(), text, sizeof text);
  return text;
}

}  // namespace

base::Result<std::string> choosePhysicalIP(const std::vector<InterfaceAddress>& addrs) {
  for (const auto& a : addrs) {
    if (auto ip = usablePhysicalIPv4(a); !ip.empty()) return ip;
  }
  return base::Error::make("no usable physical IPv4 address found");
}

PhysicalPath choosePhysicalPath(const std::vector<InterfaceAddress>& addrs, const std::string& gateway,
                                const std::string& gatewayDev) {
  PhysicalPath p;
  p.gateway = gateway;
  p.gatewayDev = gatewayDev;
  const InterfaceAddress* pick = nullptr;
  for (const auto& a : addrs) {
    if (!gatewayDev.empty() && a.name == gatewayDev && !usablePhysicalIPv4(a).empty()) {
      pick = &a;
      break;
    }
  }
  for (const auto& a : addrs) {
    if (pick) break;
    if (!usablePhysicalIPv4(a).empty()) pick = &a;
  }
  if (pick) {
    p.ip = usablePhysicalIPv4(*pick);
    p.ifName = pick->name;
  }
  return p;
}

PhysicalPath detectPhysicalPath() {
  DefaultRoute gw = defaultRoute();
  auto addrs = listInterfaceAddresses();
  // An unreadable interface list leaves `ip` empty but keeps the gateway, and judgePathChange()
  // then reports the path as Lost.
  if (!addrs) return choosePhysicalPath({}, gw.via, gw.dev);
  return choosePhysicalPath(*addrs, gw.via, gw.dev);
}

std::string describePath(const PhysicalPath& p) {
  std::string s = p.ip.empty() ? "no address" : p.ip + " on " + p.ifName;
  s += p.gateway.empty() ? ", no gateway" : " via " + p.gateway;
  if (!p.gateway.empty() && !p.gatewayDev.empty() && p.gatewayDev != p.ifName) s += " dev " + p.gatewayDev;
  return s;
}

base::Result<std::string> detectPhysicalIP() {
  auto addrs = listInterfaceAddresses();
  if (!addrs) return addrs.error();
  return choosePhysicalIP(*addrs);
}

unsigned interfaceIndexForIP(const std::vector<InterfaceAddress>& addrs, const std::string& ip) {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  if (!parseIP(ip, &family, &bytes)) return 0;
  for (const auto& a : addrs) {
    if (a.family == family && a.bytes == bytes) return a.index;
  }
  return 0;
}

unsigned interfaceIndexForIP(const std::string& ip) {
  auto addrs = listInterfaceAddresses();
  if (!addrs) return 0;
  return interfaceIndexForIP(*addrs, ip);
}

std::optional<net::BindTarget> physicalBindTarget(const std::vector<InterfaceAddress>& addrs, const std::string& ip) {
  boost::system::error_code ec;
  auto addr = net::asio::ip::make_address(ip, ec);
  if (ec || ip.empty()) return std::nullopt;
  unsigned index = interfaceIndexForIP(addrs, ip);
  for (const auto& a : addrs) {
    // Looks the entry up again by index to get the interface's name. Index 0 is excluded because
    // it means "not found", and an entry whose index could not be read holds 0 too.
    if (index != 0 && a.index == index) return net::BindTarget(addr, index, a.name, platform::tieSocketToInterface);
  }
  return net::BindTarget(addr);
}

std::optional<net::BindTarget> physicalBindTarget(const std::string& ip) {
  auto addrs = listInterfaceAddresses();
  // A failed listing counts as an empty one, so a valid address still gives a target, though
  // without an interface.
  return physicalBindTarget(addrs ? *addrs : std::vector<InterfaceAddress>{}, ip);
}

bool bindSocketToPhysical(int fd, const std::string& localIP) {
  auto target = physicalBindTarget(localIP);
  // A target without an interface cannot be tied, so this returns before the socket is touched.
  if (!target || !target->tied()) return false;
  // tieToInterface() yields an error on failure, hence the negation.
  return !net::tieToInterface(fd, *target);
}

}  // namespace core
