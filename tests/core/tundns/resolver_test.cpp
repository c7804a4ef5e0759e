#include "core/tundns/resolver.h"
#include "core/tundns/truncated.h"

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

// A missing port becomes 53, a bare IPv6 address gains brackets to keep its colons apart from the
// port, and an address that has a port stays as given.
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

// An answer too large for a datagram goes out as its header with TC and the query's question:
// the application's resolver then asks again over TCP.
TEST(DnsTruncated, HeaderWithTcAndTheQuestion) {
  auto q = query("big.example", 0x4242);
  DnsMessage answer = q;
  answer[2] |= 0x80;
  answer[3] = 0x80;  // recursion available, RCODE 0
  // Low bytes of the answer, authority and additional counts, made non-zero so that the check
  // below proves they are cleared.
  answer[7] = 3, answer[9] = 1, answer[11] = 2;
  answer.resize(answer.size() + 2000, 0x55);  // the records that do not fit
  auto t = dnsTruncated(q, answer);
  // The header comes from the answer, not the query, so its flags survive: byte 2 ends as 0x01 |
  // 0x80 | 0x02 = 0x83.
  DnsMessage want(answer.begin(), answer.begin() + 12);
  want[2] |= 0x02;
  want[7] = want[9] = want[11] = 0;
  want.insert(want.end(), q.begin() + 12, q.end());
  EXPECT_EQ(t, want);

  struct Case {
    const char* name;
    DnsMessage query;
    // In the first case 13 is 7 + 6: a three-byte name with type and class, then a two-byte
    // pointer with type and class.
    size_t questionBytes;  // kept after the header; QDCOUNT says 0 when none could be read
    uint16_t qdcount;
  } cases[] = {
      {"two questions, one compressed",
       {0, 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 16, 0, 1},
       13,
       2},
      {"an EDNS record after the question",
       [] {
         auto e = query("a.example", 7);
         e[11] = 1;
         // An 11-byte OPT record. It must not be copied, so only the 15 question bytes may follow
         // the header.
         e.insert(e.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
         return e;
       }(),
       15, 1},
      {"a name running past the end", {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}, 0, 0},
      {"type and class cut off", {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1}, 0, 0},
      {"a label of an unknown kind", {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1}, 0, 0},
      {"more questions than there are", {0, 1, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1}, 0, 0},
      {"no question", {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer starts with the query's own counts, so a QDCOUNT of 5 with one question present
    // has to be rewritten to 0.
    DnsMessage a(c.query.begin(), c.query.begin() + 12);
    a[2] |= 0x80;
    a.resize(1500, 0);
    auto got = dnsTruncated(c.query, a);
    // Must hold before the lines below index the header and compare as many query bytes as were
    // kept.
    ASSERT_EQ(got.size(), 12 + c.questionBytes);
    EXPECT_EQ(got[2] & 0x02, 0x02);
    EXPECT_EQ(got[4] << 8 | got[5], c.qdcount);
    EXPECT_TRUE(std::equal(got.begin() + 12, got.end(), c.query.begin() + 12));
  }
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
  // The two forms of a.example and the one nx.example.
  EXPECT_EQ(r.cacheSize(), 3u);
}

TEST_F(Resolver, ShortMessagesAndRefusals) {
  dnsResolver r(up.addr(), "9.9.9.9");
  // One byte less than a DNS header.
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
  // Failures leave nothing behind: the same b.example message went upstream again after its short
  // answer.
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
    // Skips the version, command and reserved bytes, leaving type, address and port; 5353 is 0x14
    // 0xe9.
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 3, req.end()), c.address) << c.upstream;
  }
  // The SOCKS request gives a host name's length in one byte, so 255 is the longest that fits and
  // 256 must fail.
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
  // Every name differs, so no query can be served from the cache.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(resolve(r, query("n" + std::to_string(i) + ".example", 1)));
  EXPECT_EQ(r.cacheSize(), 4096u);  // the 4097th evicted exactly one
  EXPECT_EQ(up.queries(), 4097);
}

TEST_F(Resolver, SocksPortGone) {
  dnsResolver r("127.0.0.1:1", "9.9.9.9");
  auto res = resolve(r, query("e.example", 1));
  ASSERT_FALSE(res);
  // Only the prefix is compared, as the rest is the reason the connection failed.
  EXPECT_EQ(res.error().message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << res.error().message();
}

}  // namespace
}  // namespace core
