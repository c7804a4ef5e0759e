// DNS through the bridge: a query the application sends to any address on port 53 is answered by
// the tunnel resolver (over TCP through the SOCKS5 port), from the address it was sent to; a
// repeat comes from the cache with its own ID; a query the resolver refuses gets no answer and
// the flow goes on.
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

TEST(TunnelDns, AnswersThroughTheBridge) {
  dnstest::SocksDns up;
  net::NetLoop loop;
  net::runBlocking(loop.executor(), exchangeThroughTheBridge(up.addr(), &up));
}

}  // namespace
