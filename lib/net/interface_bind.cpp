/*
 * Finds the interface holding a local address by scanning the system's interface list, then ties
 * the socket to it, by index on Apple systems and by name elsewhere. A failed lookup returns
 * before any socket option is set.
 */
#include "lib/net/interface_bind.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace net {

namespace {

bool sameAddress(const sockaddr* sa, const asio::ip::address& ip) {
  // getifaddrs leaves the address null for an interface that has none.
  if (!sa) return false;
  if (sa->sa_family == AF_INET && ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.data(), 4) == 0;
  }
  if (sa->sa_family == AF_INET6 && ip.is_v6()) {
    auto bytes = ip.to_v6().to_bytes();
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.data(), 16) == 0;
  }
  return false;
}

// The name of the first interface that carries `ip`; empty when none.
std::string interfaceOf(const asio::ip::address& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  // Stops at the first match; the name is copied because freeifaddrs releases the list's strings.
  for (ifaddrs* it = list; it && name.empty(); it = it->ifa_next) {
    if (sameAddress(it->ifa_addr, ip)) name = it->ifa_name;
  }
  ::freeifaddrs(list);
  return name;
}

}  // namespace

bool bindToInterfaceOf(int fd, const asio::ip::address& local) {
  asio::ip::address ip = local;
  // Interfaces list IPv4 addresses as AF_INET, so a mapped one left in IPv6 form would fail
  // sameAddress's family check and match nothing.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string name = interfaceOf(ip);
  if (name.empty()) return false;
#ifdef __APPLE__
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return false;
  if (ip.is_v4()) return ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index) == 0;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index) == 0;
#else
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0;
#endif
}

}  // namespace net
