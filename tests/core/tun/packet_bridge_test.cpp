// The packet loops of the bridge over a device in memory: what the stack answers, what it
// drops, and what it hands to the resolver's seam.
#include "core/tun/packet_bridge.h"

#include <gtest/gtest.h>

#include "lib/net/loop.h"
#include "tests/core/tun/mem_device.h"
#include "tests/core/tun/packets.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

using tuntest::Addr;
using tuntest::kApp;

// The prefix tells a resolver's answer from a query that merely came back: "query-one" returns as
// "answer:query-one".
std::vector<uint8_t> withPrefix(const std::vector<uint8_t>& q) {
  std::string text = "answer:";
  for (uint8_t b : q) text.push_back(static_cast<char>(b));
  return {text.begin(), text.end()};
}

// Answers each query of a flow with "answer:" and the query, and remembers the flows.
class EchoResolver final : public core::DnsFlowHandler {
 public:
  // The flow is noted as soon as it is handed over, before any query is read from it. The detached
  // coroutine holds its own pointer to the flow, so nothing here waits for the answering and the
  // flow lives until that ends.
  void serve(std::shared_ptr<tunstack::UdpFlow> flow) override {
    flows.push_back(flow->id());
    net::asio::co_spawn(ex, answer(flow), net::asio::detached);
  }
  void serveTcp(std::shared_ptr<tunstack::TcpConn> conn) override {
    tcp.push_back(conn->id());
    conn->close();
  }
  // Static, so a running loop uses nothing of the resolver and needs only the flow to stay alive.
  // A read that yields nothing ends the loop, and the flow is then closed here.
  static Task<> answer(std::shared_ptr<tunstack::UdpFlow> flow) {
    for (;;) {
      auto q = co_await flow->read(2s);
      if (!q) break;
      EXPECT_FALSE(flow->write(withPrefix(*q)));
    }
    flow->close();
  }
  // Must be set before the bridge can call serve(), which spawns on it; startRig() sets it before
  // it starts the bridge.
  net::Executor ex;
  std::vector<tunstack::FlowId> flows;
  std::vector<tunstack::FlowId> tcp;
};

// The bridge shares the device and the resolver with the test, which injects packets through the
// one and looks at the recorded flows in the other. `bridge` stays null when the start failed, so
// a test checks it before use.
struct Rig {
  std::shared_ptr<tuntest::MemDevice> dev;
  std::shared_ptr<core::PacketBridge> bridge;
  std::shared_ptr<EchoResolver> dns;
};

// Runs as a coroutine on the test's loop, whose executor the device, the resolver and the bridge
// then share. A failed start is reported with EXPECT, because gtest's ASSERT contains a plain
// return, which a coroutine may not have.
Task<Rig> startRig() {
  auto ex = co_await net::asio::this_coro::executor;
  Rig r;
  r.dev = std::make_shared<tuntest::MemDevice>(ex);
  r.dns = std::make_shared<EchoResolver>();
  r.dns->ex = ex;
  core::BridgeOptions opts;
  opts.relay.socksAddr = "127.0.0.1:1";  // nobody: captured connections end at once
  opts.dns = r.dns;
  auto b = core::PacketBridge::start(ex, r.dev, opts);
  EXPECT_TRUE(b.ok()) << b.error().message();
  if (b.ok()) r.bridge = *b;
  co_return r;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PacketBridge, AnswersConnectionsToAnyAddressAndPortFromThatAddress) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto rig = co_await startRig();
    CO_ASSERT_TRUE(rig.bridge);
    // The third destination is kApp itself, so that SYN has the same source and destination
    // address.
    struct Case {
      Addr dst;
      uint16_t port;
    } cases[] = {{{198, 18, 0, 7}, 443}, {{203, 0, 113, 9}, 8080}, {{10, 111, 222, 1}, 22}, {{198, 19, 255, 254}, 1}};
    // A new source port for each case keeps the connections apart and shows which SYN a reply
    // belongs to: 40000 for the first, 40003 for the last.
    uint16_t sport = 40000;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.port);
      rig.dev->inject(tuntest::tcp(kApp, sport, c.dst, c.port, 1000, 0, tuntest::kSyn));
      auto out = tuntest::parse(co_await rig.dev->nextWritten(5s));
      EXPECT_TRUE(out.ok);
      EXPECT_EQ(out.proto, 6);
      EXPECT_EQ(out.tcpFlags & (tuntest::kSyn | tuntest::kAck), tuntest::kSyn | tuntest::kAck);
      EXPECT_EQ(out.src, c.dst);
      EXPECT_EQ(out.sport, c.port);
      EXPECT_EQ(out.dst, kApp);
      EXPECT_EQ(out.dport, sport);
      // A SYN takes up one sequence number, so the answer to 1000 acknowledges 1001.
      EXPECT_EQ(out.ack, 1001u);
      sport++;
    }
    // A new stack cannot start while this one runs, so a test has to stop its bridge before the
    // next test starts one.
    co_await rig.bridge->stop();
  }());
}

// A dropped packet leaves no sign on the device that could be waited for. So the bad packets all
// go in first, and good ones after them prove that the stack still works.
TEST(PacketBridge, DropsMalformedPacketsWithoutHarm) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto rig = co_await startRig();
    CO_ASSERT_TRUE(rig.bridge);
    const Addr dst{198, 18, 0, 9};
    // This packet is 40 bytes long: the IPv4 header at 0 to 19, the TCP header at 20 to 39. Offset
    // 32 in the table is therefore the TCP header length, and 36 the first byte of the TCP
    // checksum.
    auto syn = tuntest::tcp(kApp, 41000, dst, 80, 7, 0, tuntest::kSyn);
    auto query = tuntest::udp(kApp, 5300, {198, 18, 0, 53}, 53, bytes("0123456789abcdef"));
    // Takes the packet by value, so `syn` and `query` stay intact for the good round at the end.
    // Checksums are left as they were.
    auto mutate = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
      p[at] = v;
      return p;
    };
    std::vector<uint8_t> ipv6(40, 0);
    ipv6[0] = 0x60;
    // 1472 bytes of data, 8 of UDP header and 20 of IPv4 header make a packet of 1500 bytes.
    auto bigQuery = tuntest::udp(kApp, 5301, {198, 18, 0, 53}, 53, std::vector<uint8_t>(1472, 'q'));
    auto fragment = mutate(query, 6, 0x20);  // more fragments follow
    fragment[10] = fragment[11] = 0;
    // Gives a changed header a matching checksum again, so that the packet is judged by the
    // changed field and not by a stale sum. The two checksum bytes have to be zero while the sum
    // is taken. It covers 20 bytes even when the length nibble claims 16 (0x44) or 60 (0x4f).
    auto fixIpSum = [](std::vector<uint8_t> p) {
      p[10] = p[11] = 0;
      uint16_t c = tuntest::finish(tuntest::sumWords({p.data(), 20}));
      p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
      return p;
    };
    struct Case {
      const char* name;
      std::vector<uint8_t> packet;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {0x45, 0, 0}},
        {"shorter than a header", std::vector<uint8_t>(19, 0x45)},
        {"IPv6", ipv6},
        {"version 5", mutate(syn, 0, 0x55)},
        {"header length below 20", fixIpSum(mutate(syn, 0, 0x44))},
        {"header longer than the packet", fixIpSum(mutate(syn, 0, 0x4f))},
        {"cut short", std::vector<uint8_t>(syn.begin(), syn.begin() + 30)},
        {"total length past the end", fixIpSum(mutate(syn, 3, 200))},
        {"bad header checksum", mutate(syn, 10, syn[10] ^ 0xff)},
        {"bad TCP checksum", mutate(syn, 36, syn[36] ^ 0xff)},
        {"TCP header longer than the segment", mutate(syn, 32, 0xf0)},
        {"UDP length past the end", mutate(query, 25, 0xff)},
        {"fragment", fixIpSum(fragment)},
        {"over the device MTU", bigQuery},
        {"to the broadcast address", tuntest::udp(kApp, 5302, {255, 255, 255, 255}, 53, bytes("0123456789ab"))},
        {"to a multicast group", tuntest::udp(kApp, 5303, {224, 0, 0, 251}, 53, bytes("0123456789ab"))},
        {"to no address", tuntest::tcp(kApp, 41001, {0, 0, 0, 0}, 80, 7, 0, tuntest::kSyn)},
    };
    for (const auto& c : cases) rig.dev->inject(c.packet);
    // The packets are handled in order: the first thing written is the answer to this SYN.
    rig.dev->inject(syn);
    auto out = tuntest::parse(co_await rig.dev->nextWritten(5s));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.tcpFlags & (tuntest::kSyn | tuntest::kAck), tuntest::kSyn | tuntest::kAck);
    EXPECT_EQ(out.src, dst);
    // Those that are no IPv4 packet at all, or are not meant for one host, never reach lwIP.
    EXPECT_GE(rig.bridge->counters().packetsRefused, 8u);
    // Has to come before the good query below, which opens a flow of its own.
    for (const auto& f : rig.dns->flows) ADD_FAILURE() << "a flow reached the resolver: " << tunstack::destinationText(f);
    // And the stack still answers DNS.
    rig.dev->inject(query);
    auto answer = tuntest::parse(co_await rig.dev->nextWritten(5s));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.proto, 17);
    co_await rig.bridge->stop();
  }());
}

TEST(PacketBridge, HandsUdpToPort53ToTheResolverAndDropsOtherUdp) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto rig = co_await startRig();
    CO_ASSERT_TRUE(rig.bridge);
    const Addr resolver{10, 111, 222, 53};
    const Addr other{198, 18, 3, 3};
    // Not port 53: nothing comes back, nothing reaches the resolver.
    rig.dev->inject(tuntest::udp(kApp, 6000, other, 443, bytes("hello quic")));
    // The address is the one the queries below use; only the port differs.
    rig.dev->inject(tuntest::udp(kApp, 6001, resolver, 5353, bytes("not dns port")));
    // Two queries of one socket are one flow; another socket is another flow; any address works.
    rig.dev->inject(tuntest::udp(kApp, 6002, resolver, 53, bytes("query-one")));
    rig.dev->inject(tuntest::udp(kApp, 6002, resolver, 53, bytes("query-two")));
    rig.dev->inject(tuntest::udp(kApp, 6003, other, 53, bytes("query-three")));
    // The two flows are answered by separate coroutines, so the order of their answers is left
    // open and a packet may match any row.
    struct Want {
      Addr from;
      uint16_t toPort;
      std::string payload;
    } wants[] = {{resolver, 6002, "answer:query-one"}, {resolver, 6002, "answer:query-two"}, {other, 6003, "answer:query-three"}};
    std::vector<std::string> seen;
    for (size_t i = 0; i < std::size(wants); i++) {
      auto p = tuntest::parse(co_await rig.dev->nextWritten(5s));
      CO_ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.proto, 17);
      EXPECT_EQ(p.sport, 53);
      EXPECT_EQ(p.dst, kApp);
      seen.emplace_back(p.payload.begin(), p.payload.end());
      bool matched = false;
      for (const auto& w : wants)
        if (w.from == p.src && w.toPort == p.dport && w.payload == seen.back()) matched = true;
      EXPECT_TRUE(matched) << seen.back();
    }
    // Three queries but two flows: source port 6002 sent two of them, 6003 one.
    EXPECT_EQ(rig.dns->flows.size(), 2u);
    for (const auto& f : rig.dns->flows) EXPECT_EQ(f.localPort, 53);
    // nextWritten() has already taken the three answers, so a packet still counted here would be
    // one too many, such as a reply to port 443 or 5353.
    EXPECT_EQ(rig.dev->writtenCount(), 0u);
    co_await rig.bridge->stop();
  }());
}

// Larger packets cross the link only as TCP segments that a device with offloads cuts into
// packets of the MTU.
TEST(PacketBridge, PacketsOverTheMtuNeverReachTheDevice) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    net::PacketOffload segmented;
    // 1360 bytes of payload and 40 of headers make 1400, the largest unsegmented packet that
    // passes below. The 30000-byte packet carries 29960 bytes of payload, which cuts into 23
    // segments, the last of 40 bytes.
    segmented.segmentSize = 1360;
    segmented.headerSize = 40;
    // A device with offloads does not excuse size by itself: 1500 bytes without a segment size are
    // dropped there too. 30000 bytes pass only when the packet says how to cut it and the device
    // can do so.
    struct Case {
      size_t size;
      net::PacketOffload offload;
      bool deviceOffloads;
      bool written;
    } cases[] = {{1500, {}, false, false},       {1401, {}, false, false},      {1400, {}, false, true},
                 {60, {}, false, true},          {1500, {}, true, false},       {30000, segmented, true, true},
                 {30000, segmented, false, false}};
    for (const auto& c : cases) {
      tuntest::MemDevice dev(ex, c.deviceOffloads);
      std::vector<uint8_t> bytes(c.size, 0x45);
      auto packet = tunstack::OutPacket::copyOf(bytes, c.offload);
      bool dropped = false;
      auto err = co_await core::writeToDevice(dev, packet, &dropped);
      // A drop is not an error: it shows only in `dropped`, so a caller that looks at `err` alone
      // does not notice it.
      EXPECT_FALSE(err);
      EXPECT_EQ(dropped, !c.written) << c.size;
      EXPECT_EQ(dev.writtenCount(), c.written ? 1u : 0u) << c.size;
      if (!c.written) continue;
      EXPECT_EQ(co_await dev.nextWritten(1s), bytes);
      EXPECT_EQ(dev.lastOffload().segmentSize, c.offload.segmentSize);
    }
  }());
}

TEST(PacketBridge, OnlyOneStackAtATime) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto first = co_await startRig();
    CO_ASSERT_TRUE(first.bridge);
    auto ex = co_await net::asio::this_coro::executor;
    // A device of its own, so the refusal cannot come from sharing the first one.
    auto dev = std::make_shared<tuntest::MemDevice>(ex);
    auto second = core::PacketBridge::start(ex, dev, {});
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().message(), "netstack create NIC: tunstack: a stack is already running");
    }
    co_await first.bridge->stop();
    // Once stopped, a new one starts.
    auto third = co_await startRig();
    EXPECT_TRUE(third.bridge);
    if (third.bridge) co_await third.bridge->stop();
  }());
}

}  // namespace
