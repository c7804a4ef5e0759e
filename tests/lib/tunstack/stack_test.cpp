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
             std::deque<std::vector<uint8_t>>* raw) {
  while (auto p = co_await stack->nextOutbound()) {
    out->push_back(tuntest::parse(*p));
    raw->emplace_back(p->begin(), p->end());
  }
}

// A stack on an io_context of the test's own; what it sends towards the device is collected.
struct Rig {
  net::asio::io_context ctx;
  std::shared_ptr<tunstack::Stack> stack;
  std::deque<tuntest::Parsed> sent;
  std::deque<std::vector<uint8_t>> sentRaw;  // the same packets as they are
  std::vector<std::shared_ptr<tunstack::TcpConn>> captured;

  Rig() {
    tunstack::StackHandlers handlers;
    handlers.onTcp = [this](std::shared_ptr<tunstack::TcpConn> c) { captured.push_back(std::move(c)); };
    auto s = tunstack::Stack::create(ctx.get_executor(), handlers);
    if (!s) throw std::runtime_error(s.error().message());
    stack = *s;
    net::asio::co_spawn(ctx, drain(stack, &sent, &sentRaw), net::asio::detached);
    ctx.poll();
  }
  ~Rig() {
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
