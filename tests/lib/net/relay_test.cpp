// The relay between real loopback TCP connections (the kernel copies) and in-memory streams (the
// relay's own buffer).
#include "lib/net/relay.h"

#include <gtest/gtest.h>

#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/coro.h"
#include "tests/support/mem_pipe.h"
#include "tests/support/tcp_pair.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

Task<std::string> readAll(net::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read(buf);
    out.append(buf.begin(), buf.begin() + r.n);
    if (r.err) co_return out;
  }
}

Task<> write(net::Stream& s, const std::string& text) {
  co_await s.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// What the relays of a test count into.
struct Counts {
  std::atomic<int64_t> up{0}, down{0}, active{0};
  net::RelayOptions plain() {
    net::RelayOptions opts;
    opts.count = {&up, &down, &active};
    return opts;
  }
  net::RelayOptions halfClosing(std::chrono::milliseconds grace) {
    return {.halfClose = true, .grace = grace, .count = {&up, &down, &active}};
  }
};

}  // namespace

TEST(Relay, PlainRelayClosesTheClientWhenTheUpstreamEnds) {
  net::NetLoop loop;
  Counts st;
  net::runBlocking(loop.executor(), [](Counts& st) -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto client = co_await testsupport::tcpPair();    // app <-> proxy's client side
    auto upstream = co_await testsupport::tcpPair();  // proxy's upstream side <-> server
    auto relayDone = net::Event::create(ex);
    net::asio::co_spawn(
        ex,
        [](auto up, auto cl, Counts& st, net::EventPtr done) -> Task<> {
          auto opts = st.plain();
          co_await net::relay(cl, up, opts);
          done->fire();
        }(upstream.dialer, client.accepted, st, relayDone),
        net::asio::detached);

    co_await write(*client.dialer, "request");
    std::vector<uint8_t> buf(7);
    co_await net::readFull(*upstream.accepted, buf);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "request");
    EXPECT_EQ(st.active.load(), 1);
    co_await write(*upstream.accepted, "answer");
    upstream.accepted->close();  // the server ends: the app's connection is closed at once
    EXPECT_EQ(co_await readAll(*client.dialer), "answer");
    co_await relayDone->wait();
    EXPECT_EQ(st.active.load(), 0);
    EXPECT_EQ(st.up.load(), 7);
    EXPECT_EQ(st.down.load(), 6);
  }(st));
}

TEST(Relay, StreamRelayLetsTheAnswerFinishAfterTheClientIsDone) {
  net::NetLoop loop;
  Counts st;
  net::runBlocking(loop.executor(), [](Counts& st) -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto client = co_await testsupport::tcpPair();
    auto far = co_await testsupport::tcpPair();  // stands in for a multiplexed stream
    auto relayDone = net::Event::create(ex);
    net::asio::co_spawn(
        ex,
        [](auto stream, auto cl, Counts& st, net::EventPtr done) -> Task<> {
          auto opts = st.halfClosing(2s);
          co_await net::relay(cl, stream, opts);
          done->fire();
        }(far.dialer, client.accepted, st, relayDone),
        net::asio::detached);

    co_await write(*client.dialer, "GET");
    co_await client.dialer->closeWrite();               // the client has sent everything
    EXPECT_EQ(co_await readAll(*far.accepted), "GET");  // the far side sees the end of data
    co_await net::sleepFor(100ms);
    co_await write(*far.accepted, "late answer");  // still delivered
    co_await far.accepted->closeWrite();
    EXPECT_EQ(co_await readAll(*client.dialer), "late answer");
    co_await relayDone->wait();
    EXPECT_EQ(st.active.load(), 0);
  }(st));
}

TEST(Relay, StreamRelayGivesUpAfterTheGraceAndClosesBoth) {
  net::NetLoop loop;
  Counts st;
  auto elapsed = net::runBlocking(loop.executor(), [](Counts& st) -> Task<net::Clock::duration> {
    auto client = co_await testsupport::tcpPair();
    auto far = co_await testsupport::tcpPair();
    co_await client.dialer->closeWrite();
    auto start = net::Clock::now();
    auto opts = st.halfClosing(300ms);
    co_await net::relay(client.accepted, far.dialer, opts);  // the far side never answers
    auto elapsed = net::Clock::now() - start;
    // Both of the relay's streams are closed: the application's end sees the end of data, not
    // a silence.
    client.dialer->setReadDeadline(net::Clock::now() + 2s);
    std::vector<uint8_t> buf(16);
    auto r = co_await client.dialer->read(buf);
    EXPECT_TRUE(r.err.is(net::errEOF())) << r.err.message();
    uint8_t b = 0;
    std::span<const uint8_t> one(&b, 1);
    auto w = co_await far.dialer->write(one);
    EXPECT_TRUE(w.err.is(net::errClosed())) << w.err.message();
    co_return elapsed;
  }(st));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_EQ(st.active.load(), 0);
}

namespace {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

Bytes pattern(size_t n, uint8_t seed) {
  auto b = std::make_shared<std::vector<uint8_t>>(n);
  for (size_t i = 0; i < n; ++i) (*b)[i] = static_cast<uint8_t>(i * 31 + seed + i / 4093);
  return b;
}

Task<> writeBytes(net::StreamPtr s, Bytes data) { co_await s->write(*data); }

Task<> relayThenFire(net::StreamPtr up, net::StreamPtr cl, Counts* st, net::EventPtr done) {
  auto opts = st->plain();
  co_await net::relay(cl, up, opts);
  done->fire();
}

// Both directions at once, each far more than the sockets hold, so that every copy has to wait
// for room on its destination; over TCP on both sides (the kernel copies) and with an in-memory
// client (the relay copies through its own buffer).
Task<> bulkBothWays(bool tcpClient, Counts* st) {
  auto ex = co_await net::asio::this_coro::executor;
  net::StreamPtr app, proxySide;
  if (tcpClient) {
    auto p = co_await testsupport::tcpPair();
    app = p.dialer;
    proxySide = p.accepted;
  } else {
    auto p = testsupport::memPipe(ex, 64 * 1024);
    app = p.first;
    proxySide = p.second;
  }
  auto far = co_await testsupport::tcpPair();
  auto done = net::Event::create(ex);
  net::asio::co_spawn(ex, relayThenFire(far.dialer, proxySide, st, done), net::asio::detached);

  auto up = pattern(3 << 20, 1), down = pattern(5 << 20, 2);
  net::asio::co_spawn(ex, writeBytes(app, up), net::asio::detached);
  net::asio::co_spawn(ex, writeBytes(far.accepted, down), net::asio::detached);
  co_await net::sleepFor(50ms);  // both sides are stuck now until someone reads
  std::vector<uint8_t> gotDown(down->size()), gotUp(up->size());
  auto rd = co_await net::readFull(*app, gotDown);
  auto ru = co_await net::readFull(*far.accepted, gotUp);
  EXPECT_FALSE(rd.err);
  EXPECT_FALSE(ru.err);
  EXPECT_TRUE(gotDown == *down);
  EXPECT_TRUE(gotUp == *up);
  far.accepted->close();
  CO_ASSERT_TRUE(co_await done->waitFor(5s));
  EXPECT_EQ(st->up.load(), 3 << 20);
  EXPECT_EQ(st->down.load(), 5 << 20);
  EXPECT_EQ(st->active.load(), 0);
}

}  // namespace

TEST(Relay, PlainRelayCarriesBulkBothWays) {
  for (bool tcpClient : {true, false}) {
    SCOPED_TRACE(tcpClient ? "TCP client" : "in-memory client");
    net::NetLoop loop;
    Counts st;
    net::runBlocking(loop.executor(), bulkBothWays(tcpClient, &st));
  }
}
