// DNS through the bridge: a query the application sends to any address on port 53 is answered by
// the tunnel resolver (over TCP through the SOCKS5 port), from the address it was sent to; a
// repeat comes from the cache with its own ID; a query the resolver refuses gets no answer and
// the flow goes on. An answer too large for a datagram comes as the question with the
// "truncated" flag, and whole over TCP to the tunnel's DNS address.
#include "core/tun/tunnel_dns.h"

#include <gtest/gtest.h>

#include "core/tun/packet_bridge.h"
#include "lib/net/loop.h"
#include "tests/core/tun/mem_device.h"
#include "tests/core/tun/packets.h"
#include "tests/core/tundns/socks_dns.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

using tuntest::kApp;
const tuntest::Addr kTunnelResolver{10, 111, 222, 53};

Task<> exchangeThroughTheBridge(std::string socksAddr, dnstest::SocksDns* up) {
  auto ex = co_await net::asio::this_coro::executor;
  auto dev = std::make_shared<tuntest::MemDevice>(ex);
  core::BridgeOptions opts;
  opts.relay.socksAddr = socksAddr;
  opts.dns = std::make_shared<core::TunnelDns>(ex, std::make_shared<core::dnsResolver>(socksAddr, "9.9.9.9"));
  auto started = core::PacketBridge::start(ex, dev, opts);
  CO_ASSERT_TRUE(started.ok());
  auto bridge = *started;

  dev->inject(tuntest::udp(kApp, 6002, kTunnelResolver, 53, std::vector<uint8_t>(5, 0)));  // too short: no answer
  for (uint16_t id : {0x1234, 0x4321}) {
    dev->inject(tuntest::udp(kApp, 6002, kTunnelResolver, 53, dnstest::query("a.example", id)));
    auto p = tuntest::parse(co_await dev->nextWritten(5s));
    CO_ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.proto, 17);
    EXPECT_EQ(p.src, kTunnelResolver);
    EXPECT_EQ(p.sport, 53);
    EXPECT_EQ(p.dport, 6002);
    CO_ASSERT_TRUE(p.payload.size() >= 12);
    EXPECT_EQ(dnstest::idOf(std::vector<uint8_t>(p.payload.begin(), p.payload.end())), id);
    EXPECT_TRUE(p.payload[2] & 0x80);  // a response
  }
  EXPECT_EQ(up->queries(), 1);  // the second answer came from the cache
  co_await bridge->stop();
}

uint16_t word(const std::vector<uint8_t>& m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

Task<> bigAnswerThroughTheBridge(std::string socksAddr, dnstest::SocksDns* up) {
  auto ex = co_await net::asio::this_coro::executor;
  auto dev = std::make_shared<tuntest::MemDevice>(ex);
  core::BridgeOptions opts;
  opts.relay.socksAddr = socksAddr;
  opts.dns = std::make_shared<core::TunnelDns>(ex, std::make_shared<core::dnsResolver>(socksAddr, "9.9.9.9"));
  opts.dnsAddress = net::asio::ip::make_address("10.111.222.53");
  auto started = core::PacketBridge::start(ex, dev, opts);
  CO_ASSERT_TRUE(started.ok());
  auto bridge = *started;

  // Over UDP: the question, TC set, nothing else.
  auto asked = dnstest::query("big.example", 0x1111);
  dev->inject(tuntest::udp(kApp, 6003, kTunnelResolver, 53, asked));
  auto p = tuntest::parse(co_await dev->nextWritten(5s));
  CO_ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.proto, 17);
  std::vector<uint8_t> truncated(p.payload.begin(), p.payload.end());
  CO_ASSERT_TRUE(truncated.size() == asked.size());
  EXPECT_EQ(dnstest::idOf(truncated), 0x1111);
  EXPECT_EQ(truncated[2] & 0x82, 0x82);  // a response, truncated
  EXPECT_EQ(word(truncated, 4), 1);      // the question
  EXPECT_EQ(word(truncated, 6) + word(truncated, 8) + word(truncated, 10), 0);
  EXPECT_TRUE(std::equal(asked.begin() + 12, asked.end(), truncated.begin() + 12));

  // Over TCP to the tunnel's DNS address: the whole answer, from the cache.
  dev->inject(tuntest::tcp(kApp, 41000, kTunnelResolver, 53, 5000, 0, tuntest::kSyn));
  auto synAck = tuntest::parse(co_await dev->nextWritten(5s));
  CO_ASSERT_TRUE(synAck.ok && synAck.tcpFlags == (tuntest::kSyn | tuntest::kAck));
  auto again = dnstest::query("big.example", 0x2222);
  std::vector<uint8_t> framed = {static_cast<uint8_t>(again.size() >> 8), static_cast<uint8_t>(again.size())};
  framed.insert(framed.end(), again.begin(), again.end());
  uint32_t ours = 5001 + static_cast<uint32_t>(framed.size());
  dev->inject(tuntest::tcp(kApp, 41000, kTunnelResolver, 53, 5001, synAck.seq + 1, tuntest::kAck, framed));
  std::vector<uint8_t> stream;
  for (int i = 0; i < 20 && (stream.size() < 2 || stream.size() < 2u + word(stream, 0)); ++i) {
    auto seg = tuntest::parse(co_await dev->nextWritten(5s));
    CO_ASSERT_TRUE(seg.ok);
    if (seg.payload.empty()) continue;
    stream.insert(stream.end(), seg.payload.begin(), seg.payload.end());
    dev->inject(tuntest::tcp(kApp, 41000, kTunnelResolver, 53, ours,
                             seg.seq + static_cast<uint32_t>(seg.payload.size()), tuntest::kAck));
  }
  CO_ASSERT_TRUE(stream.size() >= 2);
  std::vector<uint8_t> whole(stream.begin() + 2, stream.end());
  EXPECT_EQ(whole.size(), word(stream, 0));
  EXPECT_EQ(whole.size(), dnstest::withBigTxt(again).size());
  EXPECT_EQ(dnstest::idOf(whole), 0x2222);
  EXPECT_EQ(whole[2] & 0x02, 0);  // not truncated
  EXPECT_EQ(word(whole, 6), 1);   // the TXT record
  EXPECT_EQ(up->queries(), 1);
  co_await bridge->stop();
}

TEST(TunnelDns, ATooLargeAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  dnstest::SocksDns up;
  net::NetLoop loop;
  net::runBlocking(loop.executor(), bigAnswerThroughTheBridge(up.addr(), &up));
}

TEST(TunnelDns, AnswersThroughTheBridge) {
  dnstest::SocksDns up;
  net::NetLoop loop;
  net::runBlocking(loop.executor(), exchangeThroughTheBridge(up.addr(), &up));
}

}  // namespace
