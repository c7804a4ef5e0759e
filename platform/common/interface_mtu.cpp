/*
 * Changes an interface's MTU with an ioctl that finds the interface by name; the socket is only a
 * handle for the call.
 */
#include "platform/common/interface_mtu.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<sys/sockio.h>)
#include <sys/sockio.h>  // SIOCSIFMTU on the BSDs and macOS
#endif

#include <cstring>

#include "platform/common/sys_error.h"

namespace platform {

base::Error setInterfaceMtu(const std::string& name, int mtu) {
#ifdef SOCK_CLOEXEC
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // no program started meanwhile keeps it
#else
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
#endif
  if (sock < 0) return sysError("socket");
  ifreq ifr{};
  // Copying one byte less than the zeroed field holds keeps the name terminated; a longer name is
  // cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  base::Error err;
  // The error is built before close, which could overwrite errno.
  if (::ioctl(sock, SIOCSIFMTU, &ifr) < 0) err = sysError("set MTU");
  ::close(sock);
  return err;
}

}  // namespace platform
