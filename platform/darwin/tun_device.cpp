#include "platform/tun_device.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <cstring>

#include "platform/common/interface_mtu.h"
#include "platform/common/sys_error.h"

namespace platform {

// A utun device is a kernel-control socket; unit 0 lets the system pick the next free utunN.
// Every packet carries a 4-byte address family (AF_INET or AF_INET6, big-endian) in front.
base::Result<TunDevice> createTunDevice(const std::string&, int mtu, bool) {
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return sysError("utun socket");
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    auto err = sysError("CTLIOCGINFO");
    ::close(fd);
    return err;
  }
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    auto err = sysError("utun connect");
    ::close(fd);
    return err;
  }
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) < 0) {
    auto err = sysError("utun name");
    ::close(fd);
    return err;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  TunDevice dev{fd, name, 4, false};
  if (auto err = setInterfaceMtu(dev.name, mtu)) {
    ::close(fd);
    return err;
  }
  return dev;
}

const char* tunDeviceName() { return "utun"; }  // the system numbers utun devices itself

void putTunHeader(const TunDevice&, uint8_t ipVersion, const net::PacketOffload&, uint8_t* header) {
  const uint8_t family[4] = {0, 0, 0, static_cast<uint8_t>(ipVersion == 6 ? AF_INET6 : AF_INET)};
  std::memcpy(header, family, sizeof family);
}

// A utun has no offloads: every packet is whole and checksummed.
net::PacketOffload readTunHeader(const TunDevice&, const uint8_t*) { return {}; }

}  // namespace platform
