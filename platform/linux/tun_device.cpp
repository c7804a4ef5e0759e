#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/common/interface_mtu.h"
#include "platform/common/sys_error.h"

namespace platform {

// IFF_TUN without IFF_NO_PI: each packet comes with the 4-byte packet information (flags and
// the EtherType), the same headroom as the 4-byte address-family header of a macOS utun.
base::Result<TunDevice> createTunDevice(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = sysError("TUNSETIFF");
    ::close(fd);
    return err;
  }
  TunDevice dev{fd, ifr.ifr_name};
  if (auto err = setInterfaceMtu(dev.name, mtu)) {
    ::close(fd);
    return err;
  }
  return dev;
}

const char* tunDeviceName() { return "dvtun%d"; }  // the kernel fills in %d

std::array<uint8_t, kTunHeaderSize> tunPacketHeader(uint8_t ipVersion) {
  // flags 0, then the EtherType: 0x0800 IPv4, 0x86DD IPv6.
  if (ipVersion == 6) return {0, 0, 0x86, 0xdd};
  return {0, 0, 0x08, 0x00};
}

}  // namespace platform
