/*
 * Checks TCP streams, dialling and target parsing, with real loopback sockets wherever a
 * connection is needed. Each network case builds its own loop and drives one coroutine on it to
 * completion with runBlocking, so timers that close a stream or fire a cancel run while that
 * coroutine is suspended in a read or a dial. Connected pairs come from tcpPair, while the dial
 * cases open their own listeners on port 0 and read back the port the kernel chose. Lower time
 * bounds sit slightly under the nominal wait to leave slack for timers.
 */
#include "lib/net/tcp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/net/context_watch.h"
#include "lib/net/loop.h"
#include "tests/support/coro.h"
#include "tests/support/tcp_pair.h"

using namespace std::chrono_literals;
using net::Task;
using std::chrono::milliseconds;

namespace {

TEST(Tcp, ReadWriteHalfCloseAndEOF) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto p = co_await testsupport::tcpPair();
    std::string msg = "hello";
    auto w = co_await p.dialer->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(co_await p.dialer->closeWrite());
    std::vector<uint8_t> buf(5);
    auto r = co_await net::readFull(*p.accepted, buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
    // The five bytes fill the buffer exactly, so readFull can finish without meeting the end of
    // data. The half-close only shows in this further read.
    auto end = co_await p.accepted->read(buf);
    EXPECT_TRUE(end.err.is(net::errEOF()));
    // The other direction still works after the half-close.
    auto back = co_await p.accepted->write({buf.data(), 2});
    EXPECT_FALSE(back.err);
    auto r2 = co_await p.dialer->read(buf);
    EXPECT_EQ(r2.n, 2u);
  }());
}

TEST(Tcp, ReadDeadlineWakesABlockedReadAndCanBeCleared) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto p = co_await testsupport::tcpPair();
    std::vector<uint8_t> buf(8);
    auto start = net::Clock::now();
    // The deadline is a point in time, not a duration per read, so it stays expired after the
    // first failure until it is replaced or cleared.
    p.accepted->setReadDeadline(net::Clock::now() + 100ms);
    auto r = co_await p.accepted->read(buf);
    EXPECT_TRUE(r.err.is(net::errTimeout())) << r.err.message();
    EXPECT_GE(net::Clock::now() - start, 90ms);
    // An expired deadline fails at once; clearing it lets data through again.
    EXPECT_TRUE((co_await p.accepted->read(buf)).err.is(net::errTimeout()));
    p.accepted->setReadDeadline(std::nullopt);
    uint8_t one = 1;
    co_await p.dialer->write({&one, 1});
    // The buffer has room for eight bytes, yet the read returns with the single byte that has
    // come; only readFull insists on filling its buffer.
    auto ok = co_await p.accepted->read(buf);
    EXPECT_FALSE(ok.err);
    EXPECT_EQ(ok.n, 1u);
  }());
}

TEST(Tcp, CloseFailsPendingReadWithClosedError) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto p = co_await testsupport::tcpPair();
    auto ex = co_await net::asio::this_coro::executor;
    net::asio::steady_timer t(ex);
    t.expires_after(50ms);
    // The handler holds its own reference to the stream and runs while the read below is parked. A
    // close from this side must read as errClosed, not as the peer's EOF.
    t.async_wait([s = p.accepted](auto) { s->close(); });
    std::vector<uint8_t> buf(8);
    auto r = co_await p.accepted->read(buf);
    EXPECT_TRUE(r.err.is(net::errClosed())) << r.err.message();
  }());
}

TEST(Tcp, DialErrors) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto bad = co_await net::dialTcp("no-port");
    EXPECT_FALSE(bad.ok());
    // A port that nobody listens on: refused, with the target in the message.
    auto acc = net::listenTcp(co_await net::asio::this_coro::executor, "127.0.0.1:0");
    // The listener exists only to obtain a port number that was free a moment ago. The number has
    // to be read before the close, since a closed acceptor has no local endpoint.
    auto port = acc->local_endpoint().port();
    acc->close();
    auto refused = co_await net::dialTcp("127.0.0.1:" + std::to_string(port));
    CO_ASSERT_FALSE(refused.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after the prefix is left unchecked.
    EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << refused.error().message();
  }());
}

// A listener whose queue is full: further connects get no answer, so a dial to it stalls.
struct StalledListener {
  net::tcp::acceptor acc;
  // Holds the connection that occupies the queue, so that it stays open as long as the listener
  // does.
  std::shared_ptr<net::TcpStream> filler;
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

Task<std::unique_ptr<StalledListener>> stalledListener() {
  auto ex = co_await net::asio::this_coro::executor;
  auto l = std::make_unique<StalledListener>(StalledListener{
      net::tcp::acceptor(ex, net::tcp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0), true), nullptr});
  // Constructing the acceptor from an endpoint already listens with the default backlog, so this
  // second call cuts the queue down. On Linux a backlog of 0 still lets one connection wait, and
  // the filler takes that place. Its dial succeeds although nobody accepts, because the kernel
  // completes the handshake by itself.
  l->acc.listen(0);
  auto filler = co_await net::dialTcp(l->addr());
  EXPECT_TRUE(filler.ok());
  if (filler) l->filler = *filler;
  co_return l;
}

// Counts the entries of /proc/self/fd, so it works on Linux only. Listing the directory opens a
// descriptor of its own, which is counted too, so only the difference between two calls means
// something.
size_t openFds() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A stalled dial ends at its own time limit, at the caller's deadline or at the caller's cancel,
// whichever is first, with the error that says which, and closes its socket.
TEST(Tcp, DialEndsAtTimeoutDeadlineOrCancel) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto l = co_await stalledListener();
    struct Case {
      const char* name;
      milliseconds timeout;
      std::optional<milliseconds> deadline;
      std::optional<milliseconds> cancelAt;
      const net::Error& want;
    };
    // One limit of 100ms decides each row, and the others are 10s or absent. The first two rows
    // expect the same error, so the time tells them apart: with the caller's deadline ignored, the
    // second would run for 10s and miss the 5s bound.
    std::vector<Case> cases = {
        {"own time limit", 100ms, std::nullopt, std::nullopt, net::errTimeout()},
        {"caller's deadline", 10s, 100ms, std::nullopt, net::errTimeout()},
        {"caller's cancel", 10s, std::nullopt, 100ms, net::errCanceled()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      net::DialOptions opts;
      opts.timeout = c.timeout;
      if (c.deadline) opts.context.deadline = net::Clock::now() + *c.deadline;
      // A fresh event for each case keeps a cancel fired in one from reaching the next.
      opts.context.cancel = net::Event::create(ex);
      net::asio::steady_timer canceller(ex);
      if (c.cancelAt) {
        canceller.expires_after(*c.cancelAt);
        canceller.async_wait([cancel = opts.context.cancel](boost::system::error_code ec) {
          if (!ec) cancel->fire();
        });
      }
      // Taken once the listener, the event and the timer exist, so a difference after the dial
      // points to a descriptor that the dial left open.
      auto fds = openFds();
      auto start = net::Clock::now();
      auto r = co_await net::dialTcp(l->addr(), opts);
      auto took = net::Clock::now() - start;
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "dial tcp " + l->addr() + ": " + c.want.message());
      // The kind of error must still be recognisable through the "dial tcp" prefix added to its
      // message.
      EXPECT_TRUE(r.error().is(c.want));
      EXPECT_GE(took, 90ms);
      EXPECT_LT(took, 5s);
      co_await net::sleepFor(20ms);  // the socket is closed by the cancel, a few loop turns later
      EXPECT_EQ(openFds(), fds);
    }
  }());
}

// Brackets are stripped from an IPv6 host. Several colons without brackets are refused, as are an
// empty port and 65536, one past the largest 16-bit port.
TEST(Tcp, SplitTarget) {
  auto v6 = net::splitTarget("[::1]:53");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, 53);
  EXPECT_FALSE(net::splitTarget("a:b:c").ok());
  EXPECT_FALSE(net::splitTarget("host:65536").ok());
  EXPECT_FALSE(net::splitTarget("host:").ok());
}

}  // namespace
