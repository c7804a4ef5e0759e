// Relays between real loopback TCP connections.
#include "core/traffic/relay.h"

#include <gtest/gtest.h>

#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/coro.h"
#include "tests/support/mem_pipe.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

// A test hands one end to the relay and keeps the other to play the app or the server.
struct Pair {
  std::shared_ptr<net::TcpStream> a, b;  // a is the dialing end
};

Task<Pair> connectedPair() {
  auto ex = co_await net::asio::this_coro::executor;
  // Port 0 lets the kernel pick a free port, read back for the dial. The dial can finish before
  // the accept because the kernel completes handshakes for a listening socket, so one coroutine
  // can do both in turn.
  auto acc = net::listenTcp(ex, "127.0.0.1:0");
  auto dial = co_await net::dialTcp("127.0.0.1:" + std::to_string(acc->local_endpoint().port()));
  auto [ec, sock] = co_await acc->async_accept(net::useTuple);
  co_return Pair{*dial, std::make_shared<net::TcpStream>(std::move(sock))};
}

Task<std::string> readAll(net::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end of data
    // are kept.
    out.append(buf.begin(), buf.begin() + r.n);
    if (r.err) co_return out;
  }
}

Task<> write(net::Stream& s, const std::string& text) {
  co_await s.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

TEST(Relay, PlainRelayClosesTheClientWhenTheUpstreamEnds) {
  net::NetLoop loop;
  core::stats st;
  net::runBlocking(loop.executor(), [](core::stats& st) -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto client = co_await connectedPair();    // app <-> proxy's client side
    auto upstream = co_await connectedPair();  // proxy's upstream side <-> server
    auto relayDone = net::Event::create(ex);
    // The detached coroutine outlives the temporary lambda, so what it needs comes in as
    // parameters, which live in the coroutine's frame; captures would dangle. The streams and the
    // event are shared pointers held by value, but st is a reference and must outlast the relay.
    net::asio::co_spawn(ex, [](auto up, auto cl, core::stats& st, net::EventPtr done) -> Task<> {
      co_await core::relayConnCount(up, cl, st);
      done->fire();
    }(upstream.a, client.b, st, relayDone), net::asio::detached);

    co_await write(*client.a, "request");
    std::vector<uint8_t> buf(7);
    co_await net::readFull(*upstream.b, buf);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "request");
    // The request has come through, so the relay must be running by now.
    EXPECT_EQ(st.active.load(), 1);
    co_await write(*upstream.b, "answer");
    upstream.b->close();  // the server ends: the app's connection is closed at once
    EXPECT_EQ(co_await readAll(*client.a), "answer");
    // The app may see its end of data before the relay has returned, so the final counters are
    // read only after the event.
    co_await relayDone->wait();
    EXPECT_EQ(st.active.load(), 0);
    EXPECT_EQ(st.up.load(), 7);
    EXPECT_EQ(st.down.load(), 6);
  }(st));
}

TEST(Relay, StreamRelayLetsTheAnswerFinishAfterTheClientIsDone) {
  net::NetLoop loop;
  core::stats st;
  net::runBlocking(loop.executor(), [](core::stats& st) -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto far = co_await connectedPair();  // stands in for a multiplexed stream
    auto relayDone = net::Event::create(ex);
    net::asio::co_spawn(ex, [](auto stream, auto cl, core::stats& st, net::EventPtr done) -> Task<> {
      co_await core::relayAndCount(stream, cl, st, 2s);
      done->fire();
    }(far.a, client.b, st, relayDone), net::asio::detached);

    co_await write(*client.a, "GET");
    co_await client.a->closeWrite();  // the client has sent everything
    EXPECT_EQ(co_await readAll(*far.b), "GET");  // the far side sees the end of data
    // 100 ms is well inside the 2 s grace, so the answer starts while only its own direction is
    // still open.
    co_await net::sleepFor(100ms);
    co_await write(*far.b, "late answer");  // still delivered
    co_await far.b->closeWrite();
    EXPECT_EQ(co_await readAll(*client.a), "late answer");
    co_await relayDone->wait();
    EXPECT_EQ(st.active.load(), 0);
  }(st));
}

TEST(Relay, StreamRelayGivesUpAfterTheGrace) {
  net::NetLoop loop;
  core::stats st;
  auto elapsed = net::runBlocking(loop.executor(), [](core::stats& st) -> Task<net::Clock::duration> {
    auto client = co_await connectedPair();
    auto far = co_await connectedPair();
    co_await client.a->closeWrite();
    // Taken before the relay starts, so the measured time covers the whole grace and the lower
    // bound holds even on a slow machine.
    auto start = net::Clock::now();
    co_await core::relayAndCount(far.a, client.b, st, 300ms);  // the far side never answers
    co_return net::Clock::now() - start;
  }(st));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_EQ(st.active.load(), 0);
}

namespace {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

Bytes pattern(size_t n, uint8_t seed) {
  auto b = std::make_shared<std::vector<uint8_t>>(n);
  // i * 31 alone repeats every 256 bytes; i / 4093 shifts the values as the data goes on, so a
  // moved block shows. With seed 1, bytes 0 and 256 are both 1, but byte 4096 is 2.
  for (size_t i = 0; i < n; ++i) (*b)[i] = static_cast<uint8_t>(i * 31 + seed + i / 4093);
  return b;
}

// The coroutine's own copy of the shared pointer keeps the bytes alive until the write ends.
Task<> writeBytes(net::StreamPtr s, Bytes data) { co_await s->write(*data); }

Task<> relayThenFire(net::StreamPtr up, net::StreamPtr cl, core::stats* st, net::EventPtr done) {
  co_await core::relayConnCount(up, cl, *st);
  done->fire();
}

// Both directions at once, each far more than the sockets hold, so that every copy has to wait
// for room on its destination; over TCP on both sides (the kernel copies) and with an in-memory
// client (the relay copies through its own buffer).
Task<> bulkBothWays(bool tcpClient, core::stats* st) {
  auto ex = co_await net::asio::this_coro::executor;
  net::StreamPtr app, proxySide;
  if (tcpClient) {
    auto p = co_await connectedPair();
    app = p.a;
    proxySide = p.b;
  } else {
    auto p = testsupport::memPipe(ex, 64 * 1024);
    app = p.first;
    proxySide = p.second;
  }
  auto far = co_await connectedPair();
  auto done = net::Event::create(ex);
  net::asio::co_spawn(ex, relayThenFire(far.a, proxySide, st, done), net::asio::detached);

  // Different sizes and seeds, so that mixed-up directions fail both the comparison and the
  // counters.
  auto up = pattern(3 << 20, 1), down = pattern(5 << 20, 2);
  net::asio::co_spawn(ex, writeBytes(app, up), net::asio::detached);
  net::asio::co_spawn(ex, writeBytes(far.b, down), net::asio::detached);
  co_await net::sleepFor(50ms);  // both sides are stuck now until someone reads
  std::vector<uint8_t> gotDown(down->size()), gotUp(up->size());
  // All of the download is read while the upload is still stuck. A relay that let one blocked
  // direction hold up the other would hang here.
  auto rd = co_await net::readFull(*app, gotDown);
  auto ru = co_await net::readFull(*far.b, gotUp);
  EXPECT_FALSE(rd.err);
  EXPECT_FALSE(ru.err);
  EXPECT_TRUE(gotDown == *down);
  EXPECT_TRUE(gotUp == *up);
  // Closed only after both reads are complete, so ending the relay cannot cut off data.
  far.b->close();
  CO_ASSERT_TRUE(co_await done->waitFor(5s));
  EXPECT_EQ(st->up.load(), 3 << 20);
  EXPECT_EQ(st->down.load(), 5 << 20);
  EXPECT_EQ(st->active.load(), 0);
}

}  // namespace

TEST(Relay, PlainRelayCarriesBulkBothWays) {
  for (bool tcpClient : {true, false}) {
    SCOPED_TRACE(tcpClient ? "TCP client" : "in-memory client");
    // A fresh loop and fresh counters for each case, since the byte totals are compared exactly.
    net::NetLoop loop;
    core::stats st;
    net::runBlocking(loop.executor(), bulkBothWays(tcpClient, &st));
  }
}
