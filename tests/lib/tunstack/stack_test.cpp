// The user-space stack alone, fed IPv4 packets from memory (no device, no root): an application's
// TCP connection to an address and port nobody listens on is captured, carries bytes both ways
// and is closed from both sides. The stack runs on an io_context that the test polls, so after
// each packet what the stack sent back is there to look at.
#include "lib/tunstack/stack.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/tunstack/tcp_conn.h"
#include "lib/tunstack/udp_flow.h"
#include "tests/core/tun/packets.h"

using net::Task;
using tuntest::Addr;
using tuntest::kAck;
using tuntest::kApp;
using tuntest::kFin;
using tuntest::kSyn;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

Task<> drain(std::shared_ptr<tunstack::Stack> stack, std::deque<tuntest::Parsed>* out,
             std::deque<std::vector<uint8_t>>* raw, std::deque<net::PacketOffload>* offloads) {
  while (auto p = co_await stack->nextOutbound()) {
    auto b = p->bytes();
    out->push_back(tuntest::parse(b));
    raw->push_back(std::move(b));
    offloads->push_back(p->offload());
  }
}

// A stack on an io_context of the test's own; what it sends towards the device is collected.
struct Rig {
  net::asio::io_context ctx;
  std::shared_ptr<tunstack::Stack> stack;
  std::deque<tuntest::Parsed> sent;
  std::deque<std::vector<uint8_t>> sentRaw;  // the same packets as they are
  std::deque<net::PacketOffload> sentOffload;  // and what each left to the device
  std::vector<std::shared_ptr<tunstack::TcpConn>> captured;
  std::vector<std::shared_ptr<tunstack::UdpFlow>> flows;

  // `offloads`: as over a device that cuts large segments and does TCP checksums.
  explicit Rig(bool offloads = false) {
    tunstack::StackHandlers handlers;
    handlers.onTcp = [this](std::shared_ptr<tunstack::TcpConn> c) { captured.push_back(std::move(c)); };
    handlers.onDns = [this](std::shared_ptr<tunstack::UdpFlow> f) { flows.push_back(std::move(f)); };
    auto s = tunstack::Stack::create(ctx.get_executor(), handlers, {}, offloads);
    if (!s) throw std::runtime_error(s.error().message());
    stack = *s;
    net::asio::co_spawn(ctx, drain(stack, &sent, &sentRaw, &sentOffload), net::asio::detached);
    ctx.poll();
  }
  ~Rig() {
    for (auto& f : flows) f->close();
    for (auto& c : captured) c->close();
    stack->close();
    ctx.poll();
    stack.reset();
    ctx.poll();
  }

  void input(const std::vector<uint8_t>& packet) {
    EXPECT_TRUE(stack->input(packet));
    ctx.poll();
  }
  // As the device hands a packet over: read into the stack's buffer, with the device's word on it.
  void inputFromDevice(const std::vector<uint8_t>& packet, const net::PacketOffload& offload) {
    auto buf = stack->inputBuffer();
    ASSERT_GE(buf.room().size(), packet.size());
    std::copy(packet.begin(), packet.end(), buf.room().begin());
    stack->input(std::move(buf), packet.size(), offload);
    ctx.poll();
  }
  // The next segment the stack sent that carries data, a SYN, a FIN or a reset (bare ACKs are
  // skipped); not ok when there is none.
  tuntest::Parsed nextSegment() {
    while (!sent.empty()) {
      auto p = sent.front();
      sent.pop_front();
      if (!p.payload.empty() || (p.tcpFlags & (kSyn | kFin | tuntest::kRst))) return p;
    }
    return {};
  }
  // Starts `task` and runs what is ready; `done` is set once it has ended.
  template <class T>
  void start(Task<T> task, std::optional<T>* done) {
    net::asio::co_spawn(ctx, std::move(task), [done](std::exception_ptr, T v) { *done = std::move(v); });
    ctx.poll();
  }
};

}  // namespace

TEST(TunStack, CapturedConnectionCarriesBytesBothWaysAndCloses) {
  Rig rig;
  const Addr dst{198, 18, 0, 7};
  const uint16_t sport = 40000, dport = 443;
  auto fromApp = [&](uint32_t seq, uint32_t ack, uint8_t flags, std::string_view data = {}) {
    rig.input(tuntest::tcp(kApp, sport, dst, dport, seq, ack, flags, bytes(data)));
  };
  // Answered from the address the application asked for, as if something listened there.
  auto fromDst = [&](const tuntest::Parsed& p) {
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.proto, 6);
    EXPECT_EQ(p.src, dst);
    EXPECT_EQ(p.sport, dport);
    EXPECT_EQ(p.dst, kApp);
    EXPECT_EQ(p.dport, sport);
  };

  // The handshake.
  fromApp(1000, 0, kSyn);
  auto synAck = rig.nextSegment();
  fromDst(synAck);
  EXPECT_EQ(synAck.tcpFlags & (kSyn | kAck), kSyn | kAck);
  EXPECT_EQ(synAck.ack, 1001u);
  EXPECT_TRUE(rig.captured.empty());  // handed out only once established
  EXPECT_EQ(rig.stack->attemptsInFlight(), 1u);
  const uint32_t isn = synAck.seq;
  fromApp(1001, isn + 1, kAck);
  ASSERT_EQ(rig.captured.size(), 1u);
  auto conn = rig.captured[0];
  EXPECT_EQ(conn->localAddr(), "198.18.0.7:443");
  EXPECT_EQ(conn->remoteAddr(), "10.111.222.1:40000");
  EXPECT_EQ(rig.stack->attemptsInFlight(), 1u);
  conn->settle();
  EXPECT_EQ(rig.stack->attemptsInFlight(), 0u);

  // Application to stack: a read waiting before the bytes arrive gets them.
  std::vector<uint8_t> buf(64);
  std::optional<net::IoResult> got;
  rig.start(conn->read(buf), &got);
  EXPECT_FALSE(got);
  fromApp(1001, isn + 1, kAck, "hello");
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->err) << got->err.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->n)), "hello");

  // Stack to application.
  std::optional<net::IoResult> wrote;
  rig.start(conn->write(bytes("world!")), &wrote);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(wrote->err);
  auto data = rig.nextSegment();
  fromDst(data);
  EXPECT_EQ(text(data.payload), "world!");
  EXPECT_EQ(data.seq, isn + 1);
  EXPECT_EQ(data.ack, 1006u);  // "hello" acknowledged
  fromApp(1006, isn + 7, kAck);

  // The application finishes sending: the reader sees the end, after which the stack's side
  // finishes too.
  got.reset();
  rig.start(conn->read(buf), &got);
  fromApp(1006, isn + 7, kFin | kAck);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->err.is(net::errEOF())) << got->err.message();
  std::optional<net::Error> shut;
  rig.start(conn->closeWrite(), &shut);
  ASSERT_TRUE(shut);
  EXPECT_FALSE(*shut);
  auto fin = rig.nextSegment();
  fromDst(fin);
  EXPECT_EQ(fin.tcpFlags & kFin, kFin);
  EXPECT_EQ(fin.seq, isn + 7);
  EXPECT_EQ(fin.ack, 1007u);
  fromApp(1007, isn + 8, kAck);
  conn->close();

  EXPECT_FALSE(rig.nextSegment().ok);  // nothing more: no reset, no retransmission
  EXPECT_EQ(rig.stack->counters().packetsIn, 6u);
  EXPECT_EQ(rig.stack->counters().packetsRefused, 0u);
}

// IPv6 reaches the device only so that it cannot leave past the tunnel; each packet is refused
// at once, so the application falls back to IPv4: a reset for TCP, ICMPv6 "administratively
// prohibited" for the rest, nothing for what must never be answered.
TEST(TunStack, IPv6IsRefusedAtOnce) {
  const tuntest::Addr6 app{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  const tuntest::Addr6 far{0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  const tuntest::Addr6 allRouters{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const tuntest::Addr6 none{};
  enum class Want { Reset, Prohibited, Nothing };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    Want want;
    uint32_t seq = 0, ack = 0;  // of the reset
    uint8_t flags = 0;
  } cases[] = {
      {"a SYN", tuntest::tcp6(app, 40000, far, 443, 1000, 0, kSyn), Want::Reset, 0, 1001, tuntest::kRst | kAck},
      {"data for no connection", tuntest::tcp6(app, 40000, far, 443, 5, 777, kAck, bytes("0123456789")), Want::Reset,
       777, 0, tuntest::kRst},
      {"a reset", tuntest::tcp6(app, 40000, far, 443, 5, 0, tuntest::kRst), Want::Nothing},
      {"UDP", tuntest::udp6(app, 5353, far, 443, bytes("quic?")), Want::Prohibited},
      {"UDP to port 53", tuntest::udp6(app, 5353, far, 53, bytes("query")), Want::Prohibited},
      {"an echo request", tuntest::icmp6(app, far, 128, 0, bytes("ping")), Want::Prohibited},
      {"an ICMPv6 error", tuntest::icmp6(app, far, 1, 4, bytes("xxxx")), Want::Nothing},
      {"a router solicitation", tuntest::icmp6(app, allRouters, 133, 0, bytes("xxxx")), Want::Nothing},
      {"to a multicast address", tuntest::udp6(app, 5353, allRouters, 5353, bytes("x")), Want::Nothing},
      {"from no address", tuntest::udp6(none, 5353, far, 5353, bytes("x")), Want::Nothing},
      {"cut short",
       [&] {
         auto p = tuntest::udp6(app, 5353, far, 443, bytes("0123456789"));
         p.resize(p.size() - 4);
         return p;
       }(),
       Want::Nothing},
  };
  Rig rig;
  uint64_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.sentRaw.clear();
    EXPECT_FALSE(rig.stack->input(c.packet));  // never handed to lwIP
    rig.ctx.poll();
    if (c.want == Want::Nothing) {
      EXPECT_TRUE(rig.sentRaw.empty());
      continue;
    }
    ++answered;
    ASSERT_EQ(rig.sentRaw.size(), 1u);
    auto r = tuntest::parse6(rig.sentRaw.front());
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.src, far);
    EXPECT_EQ(r.dst, app);
    if (c.want == Want::Reset) {
      EXPECT_EQ(r.next, 6);
      EXPECT_EQ(r.sport, 443);
      EXPECT_EQ(r.dport, 40000);
      EXPECT_EQ(r.tcpFlags, c.flags);
      EXPECT_EQ(r.seq, c.seq);
      if (c.flags & kAck) EXPECT_EQ(r.ack, c.ack);
    } else {
      EXPECT_EQ(r.next, 58);
      EXPECT_EQ(r.type, 1);
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), r.body.begin() + 8, r.body.end()));
    }
  }
  // A large packet is quoted only as far as the reply stays within IPv6's minimum MTU.
  rig.sentRaw.clear();
  EXPECT_FALSE(rig.stack->input(tuntest::udp6(app, 5353, far, 443, std::vector<uint8_t>(1300, 7))));
  rig.ctx.poll();
  ASSERT_EQ(rig.sentRaw.size(), 1u);
  EXPECT_EQ(rig.sentRaw.front().size(), 1280u);
  EXPECT_TRUE(tuntest::parse6(rig.sentRaw.front()).checksumOk);
  EXPECT_EQ(rig.stack->counters().ipv6Refused, answered + 1);
  EXPECT_EQ(rig.stack->counters().packetsIn, 0u);
}

namespace {

// A SYN announcing `mss`.
std::vector<uint8_t> synWithMss(Addr dst, uint16_t sport, uint16_t mss) {
  auto p = tuntest::tcp(kApp, sport, dst, 443, 1000, 0, kSyn);
  // Grow the TCP header by the 4-byte MSS option and redo both checksums.
  std::vector<uint8_t> t(p.begin() + 20, p.end());
  t.insert(t.end(), {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)});
  t[12] = 6 << 4;
  t[16] = t[17] = 0;
  uint16_t c = tuntest::finish(tuntest::sumWords(t, tuntest::pseudoHeader(kApp, dst, 6, t.size())));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return tuntest::ipv4(kApp, dst, 6, t);
}

// Completes a TCP checksum the stack left partial, as the device does, and tells whether the
// packet then checks out.
bool completesToAValidChecksum(const std::vector<uint8_t>& packet, const net::PacketOffload& o) {
  if (!o.checksumPartial || o.checksumStart != 20 || o.checksumOffset != 16) return false;
  std::vector<uint8_t> t(packet.begin() + 20, packet.end());
  uint16_t c = tuntest::finish(tuntest::sumWords(t));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  Addr src, dst;
  std::copy(packet.begin() + 12, packet.begin() + 16, src.begin());
  std::copy(packet.begin() + 16, packet.begin() + 20, dst.begin());
  return tuntest::finish(tuntest::sumWords(t, tuntest::pseudoHeader(src, dst, 6, t.size()))) == 0;
}

}  // namespace

// Over a device with offloads, an application that takes full-sized segments is sent its data in
// large segments that the device cuts into packets of the MTU; every TCP checksum is left to
// the device. One that announced a smaller segment size gets packets of its size.
TEST(TunStack, WithOffloadsLargeSegmentsAndChecksumsAreLeftToTheDevice) {
  const Addr dst{198, 18, 0, 7};
  struct Case {
    const char* name;
    uint16_t mss;
    bool large;
  } cases[] = {{"full-sized segments", 1360, true}, {"a smaller segment size", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(true);
    rig.input(synWithMss(dst, 40000, c.mss));
    ASSERT_EQ(rig.sentRaw.size(), 1u);
    auto synAck = rig.sent.front();
    EXPECT_EQ(synAck.tcpFlags & (kSyn | kAck), kSyn | kAck);
    EXPECT_TRUE(completesToAValidChecksum(rig.sentRaw.front(), rig.sentOffload.front()));
    EXPECT_EQ(rig.sentOffload.front().segmentSize, 0);
    rig.sent.clear(), rig.sentRaw.clear(), rig.sentOffload.clear();
    rig.input(tuntest::tcp(kApp, 40000, dst, 443, 1001, synAck.seq + 1, kAck));
    ASSERT_EQ(rig.captured.size(), 1u);

    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    std::optional<net::IoResult> wrote;
    rig.start(rig.captured[0]->write(data), &wrote);
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(wrote->err);
    ASSERT_FALSE(rig.sentRaw.empty());
    size_t carried = 0;
    for (size_t i = 0; i < rig.sentRaw.size(); i++) {
      const auto& p = rig.sent[i];
      const auto& o = rig.sentOffload[i];
      EXPECT_TRUE(completesToAValidChecksum(rig.sentRaw[i], o));
      EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), data.begin() + static_cast<long>(carried)));
      carried += p.payload.size();
      if (c.large) {
        EXPECT_EQ(o.segmentSize, 1360);
        EXPECT_EQ(o.headerSize, 40);
      } else {
        EXPECT_LE(p.payload.size(), c.mss);
        EXPECT_EQ(o.segmentSize, 0);
      }
    }
    if (c.large) {
      EXPECT_EQ(rig.sentRaw.size(), 1u);
      EXPECT_EQ(carried, data.size());
    }
  }
}

// What the device hands over with offloads: TCP checksums it left partial or vouches for are
// taken as they are, any other is checked by the stack; a partial UDP checksum is completed.
TEST(TunStack, ChecksumsFromTheDevice) {
  const Addr dst{198, 18, 0, 7};
  net::PacketOffload none, valid, partial;
  valid.checksumValid = true;
  partial.checksumPartial = true;
  partial.checksumStart = 20;
  partial.checksumOffset = 16;
  enum class Sum { Good, Bad, Partial };
  struct Case {
    const char* name;
    bool offloads;
    Sum sum;
    net::PacketOffload offload;
    bool taken;
  } cases[] = {
      {"good, no word from the device", true, Sum::Good, none, true},
      {"bad, no word from the device", true, Sum::Bad, none, false},
      {"bad, but the device checked it", true, Sum::Bad, valid, true},
      {"left partial", true, Sum::Partial, partial, true},
      {"left partial to a stack without offloads", false, Sum::Partial, partial, true},
      {"bad, a stack without offloads", false, Sum::Bad, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the rig: a read still waiting ends when the rig goes.
    std::vector<uint8_t> buf(64);
    std::optional<net::IoResult> got;
    Rig rig(c.offloads);
    rig.input(tuntest::tcp(kApp, 40000, dst, 443, 1000, 0, kSyn));
    auto synAck = rig.nextSegment();
    rig.input(tuntest::tcp(kApp, 40000, dst, 443, 1001, synAck.seq + 1, kAck));
    ASSERT_EQ(rig.captured.size(), 1u);
    auto packet = tuntest::tcp(kApp, 40000, dst, 443, 1001, synAck.seq + 1, kAck, bytes("hello"));
    if (c.sum == Sum::Bad) packet[36] ^= 0x5a;
    if (c.sum == Sum::Partial) {
      uint32_t sum = tuntest::pseudoHeader(kApp, dst, 6, packet.size() - 20);
      uint16_t folded = static_cast<uint16_t>(~tuntest::finish(sum));
      packet[36] = uint8_t(folded >> 8), packet[37] = uint8_t(folded);
    }
    rig.start(rig.captured[0]->read(buf), &got);
    rig.inputFromDevice(packet, c.offload);
    EXPECT_EQ(got.has_value(), c.taken);
    if (got) EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->n)), "hello");

  }

  // A DNS query whose UDP checksum the device left partial reaches the resolver whole.
  Rig rig(true);
  auto query = tuntest::udp(kApp, 5300, {198, 18, 0, 53}, 53, bytes("a query"));
  uint16_t folded = static_cast<uint16_t>(~tuntest::finish(tuntest::pseudoHeader(kApp, {198, 18, 0, 53}, 17, query.size() - 20)));
  query[26] = uint8_t(folded >> 8), query[27] = uint8_t(folded);
  net::PacketOffload udpPartial = partial;
  udpPartial.checksumOffset = 6;
  rig.inputFromDevice(query, udpPartial);
  ASSERT_EQ(rig.flows.size(), 1u);
  std::optional<std::optional<std::vector<uint8_t>>> datagram;
  rig.start(rig.flows[0]->read(std::chrono::seconds(0)), &datagram);
  ASSERT_TRUE(datagram && *datagram);
  EXPECT_EQ(text(**datagram), "a query");
}
