// IPv6 is captured but never carried: while TUN mode runs the IPv6 space is routed into the
// device too, so nothing leaves past the tunnel, and each packet is refused at once so the
// application falls back to IPv4 (which the tunnel carries) instead of waiting. Plain functions
// on whole packets; no lwIP here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tunstack {

// The answer to one IPv6 packet from the device: a TCP segment gets a reset (RST|ACK for a SYN),
// anything else an ICMPv6 "destination unreachable: administratively prohibited" carrying as
// much of the packet as fits 1,280 bytes. None for what must never be answered: a reset, an
// ICMPv6 error or neighbour-discovery message, a packet to a multicast address or from an
// unspecified or multicast one, and anything malformed.
std::optional<std::vector<uint8_t>> refuseIPv6(std::span<const uint8_t> packet);

}  // namespace tunstack
