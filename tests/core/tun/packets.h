// Hand-built IPv4 (and IPv6) packets for the bridge's tests and its fuzz seeds, and a reader of
// the fields the tests look at.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tuntest {

using Addr = std::array<uint8_t, 4>;

// The address of the application behind the tunnel.
inline constexpr Addr kApp{10, 111, 222, 1};

// The one's-complement sum of `data` folded to 16 bits, starting from `sum`.
inline uint32_t sumWords(std::span<const uint8_t> data, uint32_t sum = 0) {
  // Adds big-endian 16-bit words; an odd last byte counts as the high half of a word, so 01 02 03
  // gives 0x0102 + 0x0300 = 0x0402. The carries stay in the upper bits until finish() folds them.
  // When sums are chained through `sum`, every piece but the last needs an even length, or the
  // words shift.
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  return sum;
}
// Folds the carries back in and complements the result. One fold can carry again, hence the loop:
// 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
inline uint16_t finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet around `payload` with a correct header checksum.
inline std::vector<uint8_t> ipv4(Addr src, Addr dst, uint8_t proto, std::span<const uint8_t> payload) {
  // The vector starts zeroed, so the fields not set below, the checksum among them, are zero when
  // the header is summed. The length field has 16 bits, so the payload may be at most 65515 bytes.
  std::vector<uint8_t> p(20 + payload.size());
  size_t total = p.size();
  // Version 4 and a header of 5 words of 4 bytes, that is 20 bytes without options.
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Has to follow the last change to the header. The payload is not part of this sum, so it can be
  // copied in afterwards.
  uint16_t c = finish(sumWords({p.data(), 20}));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The addresses, protocol and length that TCP and UDP checksums cover besides the segment itself.
// The sum is returned unfolded, to be passed on to sumWords() as its start value.
inline uint32_t pseudoHeader(Addr src, Addr dst, uint8_t proto, size_t len) {
  uint32_t sum = sumWords(src) + sumWords(dst);
  return sum + proto + uint32_t(len);
}

// A UDP datagram in an IPv4 packet, with its checksum.
inline std::vector<uint8_t> udp(Addr src, uint16_t sport, Addr dst, uint16_t dport, std::span<const uint8_t> data) {
  std::vector<uint8_t> u(8 + data.size());
  u[0] = uint8_t(sport >> 8), u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8), u[3] = uint8_t(dport);
  u[4] = uint8_t(u.size() >> 8), u[5] = uint8_t(u.size());
  std::copy(data.begin(), data.end(), u.begin() + 8);
  uint16_t c = finish(sumWords(u, pseudoHeader(src, dst, 17, u.size())));
  // In UDP over IPv4 a zero checksum field means that none was computed. 0xffff stands for the
  // same value in one's-complement arithmetic.
  if (c == 0) c = 0xffff;
  u[6] = uint8_t(c >> 8), u[7] = uint8_t(c);
  return ipv4(src, dst, 17, u);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// A TCP segment without options in an IPv4 packet, with its checksum.
inline std::vector<uint8_t> tcp(Addr src, uint16_t sport, Addr dst, uint16_t dport, uint32_t seq, uint32_t ack,
                                uint8_t flags, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> t(20 + data.size());
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  // Most significant byte first: a sequence number of 1000 is written as 00 00 03 e8.
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff, t[15] = 0xff;  // window
  std::copy(data.begin(), data.end(), t.begin() + 20);
  uint16_t c = finish(sumWords(t, pseudoHeader(src, dst, 6, t.size())));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return ipv4(src, dst, 6, t);
}

// The fields of an IPv4 packet the tests check.
struct Parsed {
  // Set only when parse() reached its end. Some other fields may be filled in although this is
  // false, as with a TCP segment that is too short.
  bool ok = false;
  uint8_t proto = 0;
  Addr src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint8_t tcpFlags = 0;
  uint32_t seq = 0, ack = 0;
  // Stays empty for protocols other than TCP and UDP.
  std::vector<uint8_t> payload;
};

// Checks the version and lengths but no checksum, so `ok` does not mean that the sums are right.
// Bytes after the packet's total length are ignored.
inline Parsed parse(std::span<const uint8_t> p) {
  Parsed r;
  if (p.size() < 20 || (p[0] >> 4) != 4) return r;
  size_t ihl = (p[0] & 0x0f) * 4u;
  size_t total = size_t(p[2]) << 8 | p[3];
  // At least 8 bytes must follow the IP header: that covers both ports and the whole UDP header,
  // which are read below without another check.
  if (total > p.size() || ihl + 8 > total) return r;
  r.proto = p[9];
  std::copy(p.begin() + 12, p.begin() + 16, r.src.begin());
  std::copy(p.begin() + 16, p.begin() + 20, r.dst.begin());
  auto l4 = p.subspan(ihl, total - ihl);
  r.sport = uint16_t(l4[0] << 8 | l4[1]);
  r.dport = uint16_t(l4[2] << 8 | l4[3]);
  if (r.proto == 6) {
    if (l4.size() < 20) return r;
    r.seq = uint32_t(l4[4]) << 24 | uint32_t(l4[5]) << 16 | uint32_t(l4[6]) << 8 | l4[7];
    r.ack = uint32_t(l4[8]) << 24 | uint32_t(l4[9]) << 16 | uint32_t(l4[10]) << 8 | l4[11];
    r.tcpFlags = l4[13];
    size_t off = (l4[12] >> 4) * 4u;
    r.payload.assign(l4.begin() + off, l4.end());
  } else if (r.proto == 17) {
    r.payload.assign(l4.begin() + 8, l4.end());
  }
  r.ok = true;
  return r;
}

// ---- IPv6 ----

using Addr6 = std::array<uint8_t, 16>;

// Differs from the IPv4 one only in the length of the addresses. Length and protocol can be added
// in any order, since only the total counts.
inline uint32_t pseudoHeader6(const Addr6& src, const Addr6& dst, uint8_t proto, size_t len) {
  return sumWords(src) + sumWords(dst) + uint32_t(len) + proto;
}

// An IPv6 packet around `payload` (no extension headers).
inline std::vector<uint8_t> ipv6(const Addr6& src, const Addr6& dst, uint8_t next, std::span<const uint8_t> payload) {
  // The length field counts the payload alone, unlike the total length in IPv4. IPv6 has no header
  // checksum, so nothing is summed here.
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  p[4] = uint8_t(payload.size() >> 8), p[5] = uint8_t(payload.size());
  p[6] = next;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

inline std::vector<uint8_t> tcp6(const Addr6& src, uint16_t sport, const Addr6& dst, uint16_t dport, uint32_t seq,
                                 uint32_t ack, uint8_t flags, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> t(20 + data.size());
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff, t[15] = 0xff;
  std::copy(data.begin(), data.end(), t.begin() + 20);
  // The checksum bytes are still zero here, as they must be while the segment is summed.
  uint16_t c = finish(sumWords(t, pseudoHeader6(src, dst, 6, t.size())));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return ipv6(src, dst, 6, t);
}

inline std::vector<uint8_t> udp6(const Addr6& src, uint16_t sport, const Addr6& dst, uint16_t dport,
                                 std::span<const uint8_t> data) {
  std::vector<uint8_t> u(8 + data.size());
  u[0] = uint8_t(sport >> 8), u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8), u[3] = uint8_t(dport);
  u[4] = uint8_t(u.size() >> 8), u[5] = uint8_t(u.size());
  std::copy(data.begin(), data.end(), u.begin() + 8);
  uint16_t c = finish(sumWords(u, pseudoHeader6(src, dst, 17, u.size())));
  u[6] = uint8_t(c >> 8), u[7] = uint8_t(c);
  return ipv6(src, dst, 17, u);
}

// An ICMPv6 message of `type` and `code` with `body` after its 4-byte header.
inline std::vector<uint8_t> icmp6(const Addr6& src, const Addr6& dst, uint8_t type, uint8_t code,
                                  std::span<const uint8_t> body = {}) {
  // `body` starts right after the checksum, so for an echo request it begins with the identifier
  // and the sequence number. Unlike ICMP for IPv4, the checksum also covers a pseudo-header, with
  // protocol 58.
  std::vector<uint8_t> m(4 + body.size());
  m[0] = type, m[1] = code;
  std::copy(body.begin(), body.end(), m.begin() + 4);
  uint16_t c = finish(sumWords(m, pseudoHeader6(src, dst, 58, m.size())));
  m[2] = uint8_t(c >> 8), m[3] = uint8_t(c);
  return ipv6(src, dst, 58, m);
}

// The fields of an IPv6 packet the tests check; `checksumOk` verifies the upper layer's sum.
struct Parsed6 {
  // Says only that version and length fit; a wrong checksum shows in `checksumOk` alone.
  bool ok = false;
  uint8_t next = 0;
  Addr6 src{}, dst{};
  std::vector<uint8_t> body;  // what follows the IPv6 header
  bool checksumOk = false;
  uint16_t sport = 0, dport = 0;  // TCP
  uint32_t seq = 0, ack = 0;
  uint8_t tcpFlags = 0;
  uint8_t type = 0, code = 0;  // ICMPv6
};

inline Parsed6 parse6(std::span<const uint8_t> p) {
  Parsed6 r;
  if (p.size() < 40 || (p[0] >> 4) != 6) return r;
  size_t len = size_t(p[4]) << 8 | p[5];
  // Stricter than parse(): the length must match exactly, and bytes after the packet are refused.
  if (40 + len != p.size()) return r;
  r.next = p[6];
  std::copy(p.begin() + 8, p.begin() + 24, r.src.begin());
  std::copy(p.begin() + 24, p.begin() + 40, r.dst.begin());
  r.body.assign(p.begin() + 40, p.end());
  // The body still contains its checksum, so a correct one brings the folded sum to 0xffff, whose
  // complement is 0.
  r.checksumOk = finish(sumWords(r.body, pseudoHeader6(r.src, r.dst, r.next, r.body.size()))) == 0;
  // A body too short for its protocol leaves these fields zero but does not clear `ok`.
  if (r.next == 6 && r.body.size() >= 20) {
    const auto& t = r.body;
    r.sport = uint16_t(t[0] << 8 | t[1]);
    r.dport = uint16_t(t[2] << 8 | t[3]);
    r.seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
    r.ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
    r.tcpFlags = t[13];
  } else if (r.next == 58 && r.body.size() >= 8) {
    r.type = r.body[0];
    r.code = r.body[1];
  }
  r.ok = true;
  return r;
}

}  // namespace tuntest
