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

namespace {

// IFF_TUN without IFF_NO_PI: each packet starts with the 4-byte packet information (flags and the
// EtherType), then, with IFF_VNET_HDR, the kernel's 10-byte virtio_net_hdr of its offloads, in
// host byte order (<linux/virtio_net.h> itself does not compile as C++).
constexpr size_t kPacketInfoSize = 4;

struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;      // IP and TCP header bytes of a segment to cut
  uint16_t gso_size;     // payload bytes per packet cut from it
  uint16_t csum_start;   // the checksum's sum starts here
  uint16_t csum_offset;  // and goes here, counted from csum_start
};
static_assert(sizeof(virtio_net_hdr) == 10);
static_assert(kPacketInfoSize + sizeof(virtio_net_hdr) <= kMaxTunHeaderSize);

constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

}  // namespace

base::Result<TunDevice> createTunDevice(const std::string& name, int mtu, bool offloads) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = sysError("TUNSETIFF");
    ::close(fd);
    return err;
  }
  TunDevice dev{fd, ifr.ifr_name, kPacketInfoSize + sizeof(virtio_net_hdr), false};
  // Large TCP segments and checksums left undone, both ways. Without them (a kernel that refuses)
  // the header stays and every packet is whole.
  dev.offloads = offloads && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
  if (auto err = setInterfaceMtu(dev.name, mtu)) {
    ::close(fd);
    return err;
  }
  return dev;
}

const char* tunDeviceName() { return "dvtun%d"; }  // the kernel fills in %d

void putTunHeader(const TunDevice& dev, uint8_t ipVersion, const net::PacketOffload& offload, uint8_t* header) {
  // flags 0, then the EtherType: 0x0800 IPv4, 0x86DD IPv6.
  const uint8_t info[kPacketInfoSize] = {0, 0, static_cast<uint8_t>(ipVersion == 6 ? 0x86 : 0x08),
                                         static_cast<uint8_t>(ipVersion == 6 ? 0xdd : 0x00)};
  std::memcpy(header, info, kPacketInfoSize);
  if (dev.headerSize == kPacketInfoSize) return;
  virtio_net_hdr vh{};
  if (dev.offloads && offload.checksumPartial) {
    vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    vh.csum_start = offload.checksumStart;
    vh.csum_offset = offload.checksumOffset;
  }
  if (dev.offloads && offload.segmentSize > 0) {
    vh.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    vh.gso_size = offload.segmentSize;
    vh.hdr_len = offload.headerSize;
  }
  std::memcpy(header + kPacketInfoSize, &vh, sizeof vh);
}

net::PacketOffload readTunHeader(const TunDevice& dev, const uint8_t* header) {
  net::PacketOffload out;
  if (dev.headerSize == kPacketInfoSize) return out;
  virtio_net_hdr vh;
  std::memcpy(&vh, header + kPacketInfoSize, sizeof vh);
  if (vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    out.checksumPartial = true;
    out.checksumStart = vh.csum_start;
    out.checksumOffset = vh.csum_offset;
  }
  out.checksumValid = (vh.flags & VIRTIO_NET_HDR_F_DATA_VALID) != 0;
  if ((vh.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) == VIRTIO_NET_HDR_GSO_TCPV4) {
    out.segmentSize = vh.gso_size;
    out.headerSize = vh.hdr_len;
  }
  return out;
}

}  // namespace platform
