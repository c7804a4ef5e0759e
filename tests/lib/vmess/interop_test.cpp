// The client against a real VMess server (Debian's v2ray, as a server only), with a loopback echo
// target behind it: both header forms, every body protection, large transfers checked byte by
// byte in both directions, several connections at once, and every target form.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/base/format.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/vmess/client.h"
#include "tests/lib/vmess/servers.h"
#include "tests/support/coro.h"
#include "tests/support/v2ray_server.h"

namespace {

using namespace std::chrono_literals;
using namespace net::asio::experimental::awaitable_operators;
using net::Task;
using testsupport::V2RayServer;
using vmesstest::pattern;

// All tests here share one server, one loop and two echo targets, created once for the suite and
// held in static members. Each test dials its own connections, so no protocol state passes from
// one to the next.
class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new V2RayServer();
    loop_ = new net::NetLoop();
    // The echo servers take the loop's executor, so the loop has to exist first, and they are
    // started from within it.
    loop_->runSync([] {
      echo4_ = vmesstest::echoServer::start(loop_->executor(), "127.0.0.1");
      echo6_ = vmesstest::echoServer::start(loop_->executor(), "::1");
    });
  }
  static void TearDownTestSuite() {
    // Teardown goes in reverse: the echo servers are stopped on the loop, then the loop is
    // deleted, and only afterwards are the last references here dropped. The objects thus outlive
    // the loop that ran their work.
    loop_->runSync([] {
      echo4_->stop();
      echo6_->stop();
    });
    delete loop_;
    echo4_.reset();
    echo6_.reset();
    delete server_;
  }

  // Each header form has its own address on the server. AlterID 0 goes with the AEAD form, and the
  // legacy form needs the count that the server was set up with.
  static vmess::Client client(bool aead, const std::string& security) {
    vmess::Client c;
    c.Server = aead ? server_->aeadAddr() : server_->legacyAddr();
    c.UUID = server_->uuid();
    c.AlterID = aead ? 0 : server_->legacyAlterId();
    c.Security = security;
    return c;
  }

  static V2RayServer* server_;
  static net::NetLoop* loop_;
  static std::shared_ptr<vmesstest::echoServer> echo4_, echo6_;
};

V2RayServer* Interop::server_ = nullptr;
net::NetLoop* Interop::loop_ = nullptr;
std::shared_ptr<vmesstest::echoServer> Interop::echo4_, Interop::echo6_;

// Writes `total` pattern bytes in uneven pieces, then half-closes.
Task<base::Error> sendAll(net::StreamPtr s, uint64_t seed, size_t total) {
  // The seed fixes the byte sequence, so receiveAll can regenerate it from the same seed and no
  // copy of the sent data is kept.
  pattern p(seed);
  std::vector<uint8_t> buf(100 * 1024);
  size_t sent = 0, piece = 1;
  while (sent < total) {
    size_t n = std::min({piece, buf.size(), total - sent});
    p.fill({buf.data(), n});
    auto w = co_await s->write({buf.data(), n});
    if (w.err) co_return w.err;
    if (w.n != n) co_return base::Error::make("short write");
    sent += n;
    // Sizes go 1, 8, 57, 400, 2801, 19608, 37266 and so on. The remainder keeps them at 99991 or
    // less, below the 102400-byte buffer.
    piece = piece * 7 % 99991 + 1;  // from one byte to about 100 KiB
  }
  // Only the sending direction ends here; receiveAll may still be reading the echo on the same
  // stream.
  co_return co_await s->closeWrite();
}

// Reads `total` bytes, checking every byte against the pattern; returns the count or an error.
Task<base::Result<size_t>> receiveAll(net::StreamPtr s, uint64_t seed, size_t total) {
  pattern p(seed);
  std::vector<uint8_t> buf(48 * 1024), want(buf.size());
  size_t got = 0, piece = 3;
  while (got < total) {
    size_t n = std::min({piece, buf.size(), total - got});
    auto r = co_await s->read({buf.data(), n});
    if (r.n > 0) {
      // A read may return fewer bytes than asked for, so the pattern advances by r.n and not by n.
      // Otherwise the two would fall out of step.
      p.fill({want.data(), r.n});
      if (!std::equal(buf.begin(), buf.begin() + static_cast<long>(r.n), want.begin()))
        co_return base::errorf("content differs in the %d bytes after offset %d", r.n, got);
      got += r.n;
    }
    // Checked after the data, because a read can deliver bytes together with an error and those
    // bytes are to be compared first.
    if (r.err) co_return r.err;
    piece = piece * 5 % 40000 + 1;
  }
  co_return got;
}

// One echo round trip of `total` bytes through a fresh connection.
Task<base::Error> roundTrip(vmess::Client c, std::string target, size_t total, uint64_t seed) {
  auto dialed = co_await c.Dial(net::Context::withTimeout(10s), target);
  if (!dialed) co_return dialed.error();
  auto s = *dialed;
  // One deadline covers the whole transfer, so a stalled connection ends in an error instead of
  // hanging the test.
  s->setReadDeadline(net::Clock::now() + 60s);
  // Both directions have to run at once. If everything were sent first, the unread echo would fill
  // the buffers on the way back, the echo target would stop reading, and the sender would block.
  // Errors are returned as values, so a failure on one side does not cancel the other; the read
  // deadline bounds the wait.
  auto [sendErr, received] = co_await (sendAll(s, seed, total) && receiveAll(s, seed, total));
  s->close();
  // The send error is reported first, since a broken send usually makes the receive fail as well.
  if (sendErr) co_return base::errorf("send: %w", sendErr);
  if (!received) co_return base::errorf("receive: %w", received.error());
  if (*received != total) co_return base::errorf("received %d of %d bytes", *received, total);
  co_return base::Error{};
}

TEST_F(Interop, BothHeadersEveryBodyProtectionCarryMegabytesBothWays) {
  struct Case {
    bool aead;
    const char* security;
  } cases[] = {{true, "aes-128-gcm"}, {true, "chacha20-poly1305"}, {true, "none"},
               {false, "aes-128-gcm"}, {false, "chacha20-poly1305"}, {false, "none"}};
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.aead ? "AEAD header, " : "legacy header, ") + c.security);
    // The 77 extra bytes keep the total off a round size. Each case has its own seed, so bytes
    // from another case would not match.
    auto err = net::runBlocking(loop_->executor(), roundTrip(client(c.aead, c.security), echo4_->addr(), 4 * 1024 * 1024 + 77, seed++));
    EXPECT_FALSE(err) << err.message() << "\nv2ray: " << server_->output();
  }
}

TEST_F(Interop, SeveralConnectionsAtOnce) {
  auto errs = net::runBlocking(loop_->executor(), [&]() -> Task<std::vector<base::Error>> {
    auto ex = co_await net::asio::this_coro::executor;
    std::vector<std::shared_ptr<base::Error>> results;
    // A plain int without a lock: this relies on the coroutines running one at a time on the
    // executor.
    auto remaining = std::make_shared<int>(8);
    auto done = net::Event::create(ex);
    for (int i = 0; i < 8; ++i) {
      // Each coroutine writes to its own heap slot, which stays in place while the results vector
      // grows.
      auto slot = std::make_shared<base::Error>();
      results.push_back(slot);
      // The remainders by 2 and 3 pair both header forms with all three security names within the
      // first six connections: 0 is AEAD with aes-128-gcm, 1 legacy with auto, 2 AEAD with none.
      auto c = client(i % 2 == 0, i % 3 == 0 ? "aes-128-gcm" : i % 3 == 1 ? "auto" : "none");
      // Captured by value because the detached coroutine outlives this loop iteration, and
      // references to i, c and slot would dangle.
      net::asio::co_spawn(ex, [=]() -> Task<> {
        *slot = co_await roundTrip(c, echo4_->addr(), 1024 * 1024 + static_cast<size_t>(i), 100 + static_cast<uint64_t>(i));
        if (--*remaining == 0) done->fire();
      }, net::asio::detached);
    }
    // The last coroutine to finish fires the event, so every slot is filled before it is copied.
    co_await done->wait();
    std::vector<base::Error> out;
    for (auto& r : results) out.push_back(*r);
    co_return out;
  }());
  for (size_t i = 0; i < errs.size(); ++i) EXPECT_FALSE(errs[i]) << "connection " << i << ": " << errs[i].message();
}

TEST_F(Interop, TargetsAsIPv4IPv6AndDomainName) {
  std::string targets[] = {echo4_->addr(), echo6_->addr(), "localhost:" + std::to_string(echo4_->port())};
  for (bool aead : {true, false}) {
    for (const auto& t : targets) {
      SCOPED_TRACE(t);
      auto err = net::runBlocking(loop_->executor(), roundTrip(client(aead, "aes-128-gcm"), t, 200 * 1024, 7));
      EXPECT_FALSE(err) << err.message();
    }
  }
}

// The end chunk that closeWrite() sends tells the server the request is complete; what the target
// sends afterwards still reaches the client, and the client then reads the end of the stream.
// (v2ray keeps the response open while the target keeps talking; it does not pass the half-close
// on to the target.)
TEST_F(Interop, CloseWriteEndsTheRequestAndTheAnswerStillArrives) {
  for (bool aead : {true, false}) {
    SCOPED_TRACE(aead ? "AEAD header" : "legacy header");
    net::runBlocking(loop_->executor(), [&]() -> Task<> {
      auto ex = co_await net::asio::this_coro::executor;
      // Port 0 lets the system pick a free port, which is read back to form the target.
      auto acc = net::listenTcp(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(acc.ok());
      auto target = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
      std::string answer = "answer after the request ended";
      auto targetDone = net::Event::create(ex);
      // This coroutine refers to acc, answer and targetDone in the outer frame. The outer one
      // waits for targetDone at its end so that they stay alive until this one has finished with
      // them.
      net::asio::co_spawn(ex, [&]() -> Task<> {
        auto [ec, sock] = co_await acc->async_accept(net::useTuple);
        auto s = std::make_shared<net::TcpStream>(std::move(sock));
        // Exactly the 7 bytes of "request".
        std::vector<uint8_t> req(7);
        auto r = co_await net::readFull(*s, req);
        EXPECT_FALSE(r.err);
        co_await net::sleepFor(300ms);  // well after the client's end chunk
        co_await s->write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
        // Closing after the answer is what lets the client reach the end of its stream.
        s->close();
        targetDone->fire();
      }, net::asio::detached);

      auto dialed = co_await client(aead, "chacha20-poly1305").Dial(net::Context::withTimeout(5s), target);
      CO_ASSERT_TRUE(dialed.ok());
      auto s = *dialed;
      s->setReadDeadline(net::Clock::now() + 10s);
      std::string req = "request";
      EXPECT_FALSE((co_await s->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})).err);
      EXPECT_FALSE(co_await s->closeWrite());
      EXPECT_TRUE((co_await s->write({reinterpret_cast<const uint8_t*>(req.data()), 1})).err.is(net::errClosed()))
          << "no writes after the end chunk";
      std::string got;
      std::vector<uint8_t> buf(256);
      base::Error end;
      for (;;) {
        auto r = co_await s->read(buf);
        // Appended before the error is looked at, because the last bytes may arrive together with
        // it.
        got.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
        if (r.err) {
          end = r.err;
          break;
        }
      }
      EXPECT_EQ(got, answer);
      EXPECT_TRUE(end.is(net::errEOF())) << end.message();
      s->close();
      co_await targetDone->wait();
    }());
  }
}

}  // namespace
