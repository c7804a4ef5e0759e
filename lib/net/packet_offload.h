// What one IP packet leaves to the TUN device's side (the kernel) instead of the stack doing it:
// cutting a large TCP segment into packets, and completing or vouching for the transport
// checksum. Linux TUN devices with offloads carry it in a header in front of each packet; other
// devices carry none, and every packet is whole and checksummed.
#pragma once

#include <cstdint>

namespace net {

struct PacketOffload {
  // > 0: a TCP segment to be cut into packets of this much payload each (headerSize bytes of IP
  // and TCP header repeated in front of every one).
  uint16_t segmentSize = 0;
  uint16_t headerSize = 0;
  // The transport checksum field holds only the pseudo-header sum; the sum over the bytes from
  // checksumStart to the end goes into the field at checksumStart + checksumOffset.
  bool checksumPartial = false;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
  // Inbound only: the kernel checked (or made) the transport checksum.
  bool checksumValid = false;
};

}  // namespace net
