#include "core/tundns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/net/loop.h"

namespace core {
namespace {

// A DNS query for `name` (type A) with `id`; `rd` sets recursion desired.
DnsMessage query(const std::string& name, uint16_t id, bool rd = true) {
  DnsMessage q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(rd ? 0x01 : 0x00), 0x00,
               0, 1, 0, 0, 0, 0, 0, 0};
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

uint16_t idOf(const DnsMessage& m) { return static_cast<uint16_t>(m[0] << 8 | m[1]); }

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The local SOCKS5 port and the DNS server behind it in one: it takes a CONNECT, records the
// address asked for, then answers one DNS-over-TCP query itself. The answer is the query with
// the response flag and the RCODE chosen by the query's name ("nx." 3, "fail." 2, else 0).
class SocksDns {
 public:
  SocksDns() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksDns() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  std::vector<uint8_t> lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::atomic<int> refuseWith{0};     // a SOCKS reply code other than 0
  std::atomic<int> shortLength{0};    // answer with this length prefix instead

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    uint8_t greet[3];
    if (!readAll(c, greet, 3)) return;
    uint8_t method[2] = {5, 0};
    if (::write(c, method, 2) != 2) return;
    std::vector<uint8_t> req(4);
    if (!readAll(c, req.data(), 4)) return;
    size_t addrLen = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
    if (req[3] == 3) {
      uint8_t n;
      if (!readAll(c, &n, 1)) return;
      req.push_back(n);
      addrLen = n;
    }
    size_t at = req.size();
    req.resize(at + addrLen + 2);
    if (!readAll(c, req.data() + at, addrLen + 2)) return;
    {
      std::lock_guard lock(mu_);
      last_ = req;
    }
    uint8_t reply[10] = {5, static_cast<uint8_t>(refuseWith.load()), 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(c, reply, 10) != 10 || refuseWith.load()) return;
    uint8_t len[2];
    if (!readAll(c, len, 2)) return;
    DnsMessage q(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!readAll(c, q.data(), q.size())) return;
    ++queries_;
    DnsMessage a = q;
    a[2] |= 0x80;  // a response
    std::string name(q.begin() + 13, q.end());
    a[3] = static_cast<uint8_t>(name.rfind("nx", 0) == 0 ? 3 : name.rfind("fail", 0) == 0 ? 2 : 0);
    size_t n = shortLength.load() ? static_cast<size_t>(shortLength.load()) : a.size();
    uint8_t head[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (::write(c, head, 2) != 2) return;
    (void)!::write(c, a.data(), std::min(n, a.size()));
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<uint8_t> last_;
};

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
