// Dialing and accepting obfuscated connections over loopback TCP.
#include "lib/obfs/dial.h"

#include <gtest/gtest.h>

#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/bytes.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using net::Task;
namespace asio = net::asio;

namespace {

using testsupport::bytes;

// The listeners bind port 0, so the port the system picked has to be read back from the acceptor,
// which must still be open.
std::string addrOf(const net::tcp::acceptor& acc) {
  return "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

TEST(ObfsDial, DialerAndAcceptorTalkBothWays) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = *net::listenTcp(ex, "127.0.0.1:0");
    // Shared with the accepting coroutine, which fills it in; it stays null if the accept or the
    // handshake fails.
    auto server = std::make_shared<obfs::ConnPtr>();
    auto accepted = net::Event::create(ex);
    // Accepting runs as its own coroutine because the handshake needs both ends active at once.
    // The acceptor is passed by reference and belongs to the outer coroutine, which must outlive
    // this one's use of it.
    asio::co_spawn(ex, [](net::tcp::acceptor& acc, std::shared_ptr<obfs::ConnPtr> out, net::EventPtr done) -> Task<> {
      auto [ec, sock] = co_await acc.async_accept(net::useTuple);
      if (!ec) {
        auto c = co_await obfs::Accept(std::make_shared<net::TcpStream>(std::move(sock)), 5s);
        if (c) *out = *c;
      }
      // Fired on failure too, so the waiting test goes on to the null check instead of hanging.
      done->fire();
    }(acc, server, accepted), asio::detached);

    auto client = co_await obfs::DialWithLocal(addrOf(acc), asio::ip::make_address("127.0.0.1"), 5s);
    CO_ASSERT_TRUE(client.ok());
    co_await accepted->wait();
    CO_ASSERT_TRUE(*server != nullptr);
    // The address the server sees must be the client's own, which shows that both objects are ends
    // of the same TCP connection.
    EXPECT_EQ((*server)->remoteAddr(), (*client)->localAddr());
    EXPECT_EQ((*client)->localAddr().rfind("127.0.0.1:", 0), 0u);

    EXPECT_FALSE((co_await (*client)->write(bytes("from a"))).err);
    std::vector<uint8_t> buf(16);
    // The span is cut to the 6 bytes expected; with all 16 the read would wait for bytes that are
    // not sent.
    auto r = co_await net::readFull(**server, std::span(buf.data(), 6));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "from a");
    EXPECT_FALSE((co_await (*server)->write(bytes("from b"))).err);
    r = co_await net::readFull(**client, std::span(buf.data(), 6));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "from b");

    (*client)->close();
    auto end = co_await (*server)->read(buf);
    EXPECT_TRUE(end.err.is(net::errEOF())) << end.err.message();
    (*server)->close();
  }());
}

// A listener that accepts, optionally answers with `reply`, and reports when the dialer hung up.
Task<> oddBridge(net::tcp::acceptor& acc, std::vector<uint8_t> reply, net::EventPtr hungUp) {
  // The acceptor is held by reference, so the caller must keep it alive. If the accept fails, the
  // event is never fired and the caller's waitFor reports it.
  auto [ec, sock] = co_await acc.async_accept(net::useTuple);
  if (ec) co_return;
  net::TcpStream s(std::move(sock));
  std::vector<uint8_t> key(32);
  // The dialer's 32 bytes are taken off first, so that the later one-byte read sees the hang-up
  // and not the key.
  co_await net::readFull(s, key);
  // An empty reply makes the bridge stay silent while keeping the connection open.
  if (!reply.empty()) co_await s.write(reply);
  uint8_t b;
  co_await s.read({&b, 1});  // returns when the dialer closes
  hungUp->fire();
}

TEST(ObfsDial, SilentBridgeTimesOutAndTheConnectionIsClosed) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = *net::listenTcp(ex, "127.0.0.1:0");
    auto hungUp = net::Event::create(ex);
    asio::co_spawn(ex, oddBridge(acc, {}, hungUp), asio::detached);
    auto start = net::Clock::now();
    auto r = co_await obfs::DialWithLocal(addrOf(acc), std::nullopt, 200ms);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(net::errTimeout())) << r.error().message();
    // Guards against an early failure being taken for the timeout; 10 ms are allowed for timer
    // precision.
    EXPECT_GE(net::Clock::now() - start, 190ms);
    // The event comes from the other end of the connection, so it shows that the dialer really
    // closed its socket, not just that it returned an error.
    EXPECT_TRUE(co_await hungUp->waitFor(2s)) << "the TCP connection stayed open";
  }());
}

TEST(ObfsDial, LowOrderBridgeKeyIsRefused) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = *net::listenTcp(ex, "127.0.0.1:0");
    auto hungUp = net::Event::create(ex);
    // A reply of full length, so the dialer gets as far as deriving keys and fails there and not
    // on the deadline.
    std::vector<uint8_t> zeroKey(32, 0);
    asio::co_spawn(ex, oddBridge(acc, zeroKey, hungUp), asio::detached);
    auto r = co_await obfs::DialWithLocal(addrOf(acc), std::nullopt, 2s);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("obfs: bad X25519: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(co_await hungUp->waitFor(2s));
  }());
}

TEST(ObfsDial, ConnectFailureIsReturnedAsItIs) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = *net::listenTcp(ex, "127.0.0.1:0");
    // Read before the close, since a closed acceptor has no local endpoint to ask for.
    auto addr = addrOf(acc);
    // Leaves a port with no listener, so the TCP connect itself fails before any key is exchanged.
    acc.close();
    auto r = co_await obfs::DialWithLocal(addr, std::nullopt, 2s);
    CO_ASSERT_FALSE(r.ok());
    // The message must start with the dial error, with no obfs prefix in front; the system's own
    // text after the address is left open.
    EXPECT_EQ(r.error().message().rfind("dial tcp " + addr + ": ", 0), 0u) << r.error().message();
  }());
}

}  // namespace
