#include "core/tundns/resolver.h"

#include <gtest/gtest.h>

#include "lib/net/loop.h"
#include "tests/core/tundns/socks_dns.h"

namespace core {
namespace {

using dnstest::idOf;
using dnstest::query;
using dnstest::SocksDns;

class Resolver : public ::testing::Test {
 protected:
  base::Result<DnsMessage> resolve(dnsResolver& r, DnsMessage q) {
    return net::runBlocking(loop.executor(), r.Resolve(std::move(q)));
  }
  SocksDns up;
  net::NetLoop loop;
};

TEST(DnsUpstream, AddressForms) {
  struct Case {
    const char* given;
    const char* dialled;
  } cases[] = {{"", "8.8.8.8:53"},
               {"1.1.1.1", "1.1.1.1:53"},
               {"2001:db8::1", "[2001:db8::1]:53"},
               {"dns.example:5353", "dns.example:5353"},
               {"[::1]:53", "[::1]:53"}};
  for (const auto& c : cases) EXPECT_EQ(dnsUpstreamAddr(c.given), c.dialled) << c.given;
}

TEST_F(Resolver, CachesByTheMessageWithoutItsID) {
  dnsResolver r(up.addr(), "9.9.9.9");
  auto first = resolve(r, query("a.example", 1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(idOf(*first), 1);
  auto second = resolve(r, query("a.example", 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(idOf(*second), 2);  // from the cache, with its own ID
  EXPECT_EQ(up.queries(), 1);
  ASSERT_TRUE(resolve(r, query("a.example", 3, false)));  // no recursion desired: another message
  EXPECT_EQ(up.queries(), 2);

  ASSERT_TRUE(resolve(r, query("nx.example", 4)));  // no such name: cached
  ASSERT_TRUE(resolve(r, query("nx.example", 5)));
  EXPECT_EQ(up.queries(), 3);
  for (uint16_t id : {6, 7}) {  // server failure: passed on, never cached
    auto fail = resolve(r, query("fail.example", id));
    ASSERT_TRUE(fail);
    EXPECT_EQ((*fail)[3] & 0x0f, 2);
  }
  EXPECT_EQ(up.queries(), 5);
  EXPECT_EQ(r.cacheSize(), 3u);
}

TEST_F(Resolver, ShortMessagesAndRefusals) {
  dnsResolver r(up.addr(), "9.9.9.9");
  auto tooShort = resolve(r, DnsMessage(11, 0));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "dns: short query");
  up.shortLength = 11;
  auto shortAnswer = resolve(r, query("b.example", 1));
  ASSERT_FALSE(shortAnswer);
  EXPECT_EQ(shortAnswer.error().message(), "dns: short response");
  up.shortLength = 0;
  up.refuseWith = 5;
  auto refused = resolve(r, query("b.example", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "socks: connect refused (5)");
  EXPECT_EQ(r.cacheSize(), 0u);
}

// The upstream reaches the SOCKS5 port in the address form its text calls for.
TEST_F(Resolver, UpstreamAddressTypes) {
  struct Case {
    std::string upstream;
    std::vector<uint8_t> address;  // from the address type to the port
  } cases[] = {
      {"9.9.9.9", {1, 9, 9, 9, 9, 0, 53}},
      {"[::ffff:9.9.9.9]:53", {1, 9, 9, 9, 9, 0, 53}},
      {"[2001:db8::1]:5353", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x14, 0xe9}},
      {"dns.example", {3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}},
      {"dns.example:http", {3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0}},  // not a number: 0
  };
  uint16_t id = 0;
  for (const auto& c : cases) {
    dnsResolver r(up.addr(), c.upstream);
    ASSERT_TRUE(resolve(r, query("c.example", ++id))) << c.upstream;
    auto req = up.lastRequest();
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 3, req.end()), c.address) << c.upstream;
  }
  std::string longest(255, 'h');
  dnsResolver fits(up.addr(), longest + ":53");
  EXPECT_TRUE(resolve(fits, query("d.example", 1)));
  EXPECT_EQ(up.lastRequest()[4], 255);
  dnsResolver tooLong(up.addr(), longest + "h:53");
  auto r = resolve(tooLong, query("d.example", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socks: hostname too long");
}

TEST_F(Resolver, TheCacheNeverHoldsMoreThan4096Answers) {
  dnsResolver r(up.addr(), "9.9.9.9");
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(resolve(r, query("n" + std::to_string(i) + ".example", 1)));
  EXPECT_EQ(r.cacheSize(), 4096u);  // the 4097th evicted exactly one
  EXPECT_EQ(up.queries(), 4097);
}

TEST_F(Resolver, SocksPortGone) {
  dnsResolver r("127.0.0.1:1", "9.9.9.9");
  auto res = resolve(r, query("e.example", 1));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << res.error().message();
}

}  // namespace
}  // namespace core
