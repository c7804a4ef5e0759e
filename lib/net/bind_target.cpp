#include "lib/net/bind_target.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"

namespace net {

base::Error tieToInterface(int fd, const BindTarget& target) {
  if (!target.tied()) return {};
#ifdef __APPLE__
  int value = static_cast<int>(target.ifIndex);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
  int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &value, sizeof value)
              : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value);
#else
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, target.ifName.c_str(),
                        static_cast<socklen_t>(target.ifName.size()));
#endif
  if (rc != 0) return base::errorf("tie socket to %s: %s", target.ifName, std::strerror(errno));
  return {};
}

}  // namespace net
