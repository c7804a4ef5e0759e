#include "lib/tunstack/refuse_ipv6.h"

#include <algorithm>
#include <cstring>

namespace tunstack {

namespace {

constexpr size_t kHeader = 40;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kIcmp6 = 58;
constexpr size_t kMinMtu = 1280;  // an ICMPv6 error never exceeds the IPv6 minimum MTU
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

bool multicast(const uint8_t* a) { return a[0] == 0xff; }
bool unspecified(const uint8_t* a) {
  return std::all_of(a, a + 16, [](uint8_t b) { return b == 0; });
}

uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The upper-layer checksum over the IPv6 pseudo-header and `len` bytes at `body`.
uint16_t checksum(const uint8_t* src, const uint8_t* dst, uint8_t proto, const uint8_t* body, size_t len) {
  uint64_t sum = 0;
  auto add = [&sum](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  };
  add(src, 16);
  add(dst, 16);
  sum += static_cast<uint32_t>(len);
  sum += proto;
  add(body, len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv6 header answering `in`: addresses swapped, the given next header and payload length.
std::vector<uint8_t> replyHeader(const uint8_t* in, uint8_t next, size_t payload) {
  std::vector<uint8_t> out(kHeader + payload);
  out[0] = 0x60;
  out[4] = static_cast<uint8_t>(payload >> 8);
  out[5] = static_cast<uint8_t>(payload);
  out[6] = next;
  out[7] = 64;  // hop limit
  std::memcpy(out.data() + 8, in + 24, 16);
  std::memcpy(out.data() + 24, in + 8, 16);
  return out;
}

void putChecksum(std::vector<uint8_t>& p, size_t at, uint8_t proto) {
  uint16_t c = checksum(p.data() + 8, p.data() + 24, proto, p.data() + kHeader, p.size() - kHeader);
  p[at] = static_cast<uint8_t>(c >> 8);
  p[at + 1] = static_cast<uint8_t>(c);
}

std::optional<std::vector<uint8_t>> resetFor(std::span<const uint8_t> p) {
  std::span<const uint8_t> seg = p.subspan(kHeader);
  if (seg.size() < 20) return std::nullopt;
  uint8_t flags = seg[13];
  if (flags & kTcpRst) return std::nullopt;
  size_t offset = (seg[12] >> 4) * 4u;
  if (offset < 20 || offset > seg.size()) return std::nullopt;
  auto out = replyHeader(p.data(), kTcp, 20);
  uint8_t* t = out.data() + kHeader;
  std::memcpy(t, seg.data() + 2, 2);  // ports swapped
  std::memcpy(t + 2, seg.data(), 2);
  if (flags & kTcpAck) {
    // As any host answers a segment for no connection: the reset takes the acknowledged number.
    std::memcpy(t + 4, seg.data() + 8, 4);
    t[13] = kTcpRst;
  } else {
    uint32_t len =
        static_cast<uint32_t>(seg.size() - offset) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
    store32(t + 8, load32(seg.data() + 4) + len);
    t[13] = kTcpRst | kTcpAck;
  }
  t[12] = 5 << 4;
  putChecksum(out, kHeader + 16, kTcp);
  return out;
}

std::optional<std::vector<uint8_t>> unreachableFor(std::span<const uint8_t> p) {
  size_t quoted = std::min(p.size(), kMinMtu - kHeader - 8);
  auto out = replyHeader(p.data(), kIcmp6, 8 + quoted);
  uint8_t* m = out.data() + kHeader;
  m[0] = 1;  // destination unreachable
  m[1] = 1;  // communication administratively prohibited
  std::memcpy(m + 8, p.data(), quoted);
  putChecksum(out, kHeader + 2, kIcmp6);
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> refuseIPv6(std::span<const uint8_t> packet) {
  if (packet.size() < kHeader || (packet[0] >> 4) != 6) return std::nullopt;
  size_t total = kHeader + (size_t(packet[4]) << 8 | packet[5]);
  if (total > packet.size()) return std::nullopt;
  packet = packet.first(total);
  const uint8_t* src = packet.data() + 8;
  const uint8_t* dst = packet.data() + 24;
  if (multicast(dst) || multicast(src) || unspecified(src)) return std::nullopt;
  uint8_t next = packet[6];
  if (next == kTcp) return resetFor(packet);
  if (next == kIcmp6) {
    if (packet.size() < kHeader + 4) return std::nullopt;
    uint8_t type = packet[kHeader];
    // Errors are never answered; neither is neighbour discovery (133-137) or redirect.
    if (type < 128 || (type >= 133 && type <= 137)) return std::nullopt;
  }
  return unreachableFor(packet);
}

}  // namespace tunstack
