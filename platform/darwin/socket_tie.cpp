/*
 * Ties a socket to an interface by index, using the option that matches the socket's address
 * family; the name goes unused.
 */
#include "platform/socket_tie.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

base::Error tieSocketToInterface(int fd, unsigned ifIndex, const std::string&) {
  int value = static_cast<int>(ifIndex);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The family is known even before the socket is bound. If the query fails, the IPv4 option is
  // tried.
  bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
  int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &value, sizeof value)
              : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value);
  if (rc == 0) return {};
  int e = errno;
  return base::Error::fromCode(std::error_code(e, std::generic_category()), std::strerror(e));
}

}  // namespace platform
