// Dial without a VMess server: input checked before any connection, the caller's context bounding
// a stalled connect, and servers that answer garbage, hang up or stall.
#include <dirent.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/net/context_watch.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/vmess/client.h"
#include "tests/support/coro.h"

#if defined(__GNUC__) && !defined(__clang__)
#endif

namespace {

using namespace std::chrono_literals;
using net::Task;

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Reads the port back from the bound acceptor, since the tests listen on port 0 and let the kernel
// pick one. local_endpoint() throws on a closed acceptor, so call this before closing it.
std::string addrOf(const net::tcp::acceptor& acc) { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

// True when a connection is waiting to be accepted.
bool pendingConnection(net::tcp::acceptor& acc) {
  boost::system::error_code ec;
  // Without non-blocking mode the accept below would hang whenever nobody has connected. The mode
  // stays set on the acceptor, and a connection found here is taken off the queue and closed on
  // return.
  acc.non_blocking(true, ec);
  auto sock = acc.accept(ec);
  return !ec;
}

// Counts the entries of /proc/self/fd, a Linux directory, without "." and "..". The descriptor
// that opendir itself holds is counted too, so compare two results rather than use one as an
// absolute number.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(Dial, BadInputFailsBeforeAnyConnection) {
  struct Case {
    const char* security;
    std::string target;
    const char* uuid;
    std::string want;  // the whole message, or its start when it ends with "…"
  } cases[] = {
      {"aes-256-gcm", "example.com:443", kUUID, "vmess: unknown security \"aes-256-gcm\""},
      {"", "example.com:65536", kUUID, "vmess: bad target \"example.com:65536\": …"},
      {"", "example.com", kUUID, "vmess: bad target \"example.com\": …"},
      {"", std::string(256, 'a') + ":80", kUUID,
       base::strformat("vmess: bad target %q: vmess: host too long", std::string(256, 'a') + ":80")},
      {"", "example.com:443", "b831381d63244d53ad4f8cda48b308", "vmess: invalid uuid length 15"},
      {"", "example.com:443", "not-a-uuid", "vmess: invalid uuid \"not-a-uuid\": …"},
  };
  net::NetLoop loop;
  net::runBlocking(loop.executor(), [&]() -> Task<> {
    auto acc = net::listenTcp(co_await net::asio::this_coro::executor, "127.0.0.1:0");
    CO_ASSERT_TRUE(acc.ok());
    for (const auto& c : cases) {
      vmess::Client client{addrOf(*acc), c.uuid, 0, c.security, std::nullopt};
      auto r = co_await client.Dial(net::Context::withTimeout(5s), c.target);
      CO_ASSERT_FALSE(r.ok());
      const std::string& msg = r.error().message();
      // The ellipsis takes three bytes in UTF-8, hence the 3 here and in the substr below.
      if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "…") {
        std::string prefix = c.want.substr(0, c.want.size() - 3);
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        EXPECT_GT(msg.size(), prefix.size()) << "the cause follows";
      } else {
        EXPECT_EQ(msg, c.want);
      }
      // The check must follow the dial. All cases share the listener, and taking a waiting
      // connection out also keeps it from being counted against the next case.
      EXPECT_FALSE(pendingConnection(*acc)) << "no connection for " << c.want;
    }
  }());
}

TEST(Dial, ContextBoundsAStalledConnect) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    // A listener whose queue is full: further connects get no answer.
    net::tcp::acceptor acc(ex, net::tcp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0), true);
    // The constructor above already listens; this second call shrinks the backlog. On Linux a
    // backlog of 0 still holds one established connection, and filler takes that place.
    acc.listen(0);
    auto filler = co_await net::dialTcp(addrOf(acc));
    CO_ASSERT_TRUE(filler.ok());
    vmess::Client client{addrOf(acc), kUUID, 0, "", std::nullopt};

    auto start = net::Clock::now();
    auto late = co_await client.Dial(net::Context::withTimeout(300ms), "example.com:443");
    auto took = net::Clock::now() - start;
    CO_ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message().rfind("vmess: dial server " + addrOf(acc) + ": ", 0), 0u) << late.error().message();
    EXPECT_TRUE(late.error().is(net::errTimeout())) << late.error().message();
    // The lower bound shows that the dial waited for its 300 ms deadline instead of failing at
    // once. The upper bound is loose, so a busy machine still passes.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);

    auto cancel = net::Event::create(ex);
    net::asio::steady_timer t(ex);
    t.expires_after(100ms);
    // The handler ignores its error code and holds its own copy of the event pointer. The timer
    // has to stay in scope through the dial, or its wait would be cancelled and the event would
    // fire early.
    t.async_wait([cancel](auto) { cancel->fire(); });
    start = net::Clock::now();
    // A named context: GCC 12 destroys a braced aggregate temporary inside co_await twice.
    net::Context cancelOnly{std::nullopt, cancel};
    auto cancelled = co_await client.Dial(cancelOnly, "example.com:443");
    took = net::Clock::now() - start;
    CO_ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is(net::errCanceled())) << cancelled.error().message();
    EXPECT_EQ(cancelled.error().message(), "vmess: dial server " + addrOf(acc) + ": operation was canceled");
    EXPECT_LT(took, 5s);

    // A context that has already ended makes no connection at all.
    auto already = co_await client.Dial(cancelOnly, "example.com:443");
    // The event has fired and nothing here resets it, so the reused context is over before this
    // dial begins.
    EXPECT_TRUE(!already.ok() && already.error().is(net::errCanceled()));
  }());
}

// A one-connection server: reads what comes, then acts.
enum class Behaviour { Garbage, HangUp, Stall };

// Runs detached beside the client. acc is a reference and must outlive the accept, while release
// is held by value, so the event stays alive in this frame however long the wait lasts.
Task<> serveOnce(net::tcp::acceptor& acc, Behaviour b, net::EventPtr release) {
  auto [ec, sock] = co_await acc.async_accept(net::useTuple);
  if (ec) co_return;
  auto s = std::make_shared<net::TcpStream>(std::move(sock));
  if (b == Behaviour::HangUp) {
    s->close();
    co_return;
  }
  std::vector<uint8_t> buf(4096);
  co_await s->read(buf);  // the request header
  if (b == Behaviour::Garbage) {
    std::vector<uint8_t> junk(64, 0x42);
    co_await s->write(junk);
  }
  // Garbage and Stall keep the socket open up to here, so the client's error comes from the bytes
  // or from its deadline and not from a closed connection.
  co_await release->wait();
  s->close();
}

Task<> misbehavingServers(int rounds) {
  auto ex = co_await net::asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    for (bool aead : {true, false}) {
      for (auto b : {Behaviour::Garbage, Behaviour::HangUp, Behaviour::Stall}) {
        SCOPED_TRACE(std::string(aead ? "AEAD " : "legacy ") + std::to_string(int(b)));
        auto acc = net::listenTcp(ex, "127.0.0.1:0");
        CO_ASSERT_TRUE(acc.ok());
        auto release = net::Event::create(ex);
        net::asio::co_spawn(ex, serveOnce(*acc, b, release), net::asio::detached);
        // The 0 or 64 in this field is what switches the client between the AEAD and the legacy
        // header.
        vmess::Client client{addrOf(*acc), kUUID, aead ? 0 : 64, "aes-128-gcm", std::nullopt};
        auto dialed = co_await client.Dial(net::Context::withTimeout(5s), "example.com:443");
        if (!dialed.ok()) {
          // A server that hangs up at once may already fail the header write.
          EXPECT_EQ(b, Behaviour::HangUp) << dialed.error().message();
        } else {
          // Dial returned before any reply was checked, so the server's fault surfaces in the
          // first read.
          auto s = *dialed;
          s->setReadDeadline(net::Clock::now() + 300ms);
          std::vector<uint8_t> buf(100);
          auto r = co_await s->read(buf);
          EXPECT_EQ(r.n, 0u);
          EXPECT_TRUE(r.err);
          if (b == Behaviour::Stall) {
            EXPECT_TRUE(r.err.is(net::errTimeout())) << r.err.message();
          }
          if (b == Behaviour::Garbage && aead) {
            EXPECT_EQ(r.err.message(), "vmess: read response header: cipher: message authentication failed");
          }
          if (b == Behaviour::HangUp) {
            EXPECT_FALSE(r.err.is(net::errTimeout())) << r.err.message();
          }
          s->close();
        }
        // Lets serveOnce close its socket. Without it a Garbage or Stall task would wait on, and
        // its descriptor would spoil the later count.
        release->fire();
        acc->close();
        co_await net::sleepFor(20ms);  // let the server task finish
      }
    }
  }
}

TEST(Dial, ServersThatMisbehaveFailTheReadAndLeakNothing) {
  net::NetLoop loop;
  // The first round also brings up the loop's own descriptors (reactor, timers).
  net::runBlocking(loop.executor(), misbehavingServers(1));
  int before = -1, after = -1;
  loop.runSync([&] { before = openFds(); });
  // Two rounds of two header kinds and three behaviours make 12 dials, so one socket lost per dial
  // would raise the count by 12.
  net::runBlocking(loop.executor(), misbehavingServers(2));
  loop.runSync([&] { after = openFds(); });
  EXPECT_EQ(after, before) << "sockets left open";
}

}  // namespace
