// The bridge + exit stand-in, driven the way the client drives a bridge: an obfuscated
// connection, a multiplexed session, one stream per connection with the exit handshake.
#include "tests/support/bridge_standin.h"

#include <gtest/gtest.h>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/obfs/dial.h"
#include "tests/support/coro.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using net::Task;
namespace asio = net::asio;

namespace {

// A loopback TCP echo server on the test's loop; it echoes and half-closes after the client.
Task<> echoServer(std::shared_ptr<net::tcp::acceptor> acc) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::useTuple);
    if (ec) co_return;
    asio::co_spawn(ex, [](std::shared_ptr<net::TcpStream> s) -> Task<> {
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto r = co_await s->read(buf);
        if (r.n && (co_await s->write({buf.data(), r.n})).err) break;
        if (r.err) break;
      }
      co_await s->closeWrite();
    }(std::make_shared<net::TcpStream>(std::move(sock))), asio::detached);
  }
}

struct Exchange {
  int status = -1;
  std::string echoed;
  std::string error;
};

// One stream through the bridge: the exit handshake for `target`, then `payload` out and
// everything back until the end.
Task<Exchange> viaBridge(std::shared_ptr<mux::Session> sess, std::string name, std::string target, std::string payload) {
  Exchange ex;
  auto st = co_await sess->OpenTimeout(name, 10s);
  if (!st) {
    ex.error = st.error().message();
    co_return ex;
  }
  auto s = *st;
  std::string line = target + "\n";
  co_await s->write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  s->setReadDeadline(net::Clock::now() + 10s);
  uint8_t status = 0;
  auto r = co_await s->read({&status, 1});
  s->setReadDeadline(std::nullopt);
  if (r.err) {
    ex.error = r.err.message();
    co_return ex;
  }
  ex.status = status;
  if (status == 0) {
    co_await s->write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    co_await s->closeWrite();
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto rr = co_await s->read(buf);
      ex.echoed.append(buf.begin(), buf.begin() + rr.n);
      if (rr.err) {
        if (!rr.err.is(net::errEOF())) ex.error = rr.err.message();
        break;
      }
    }
  } else {
    // After a refusal the exit ends the stream.
    auto end = co_await s->read({&status, 1});
    if (!end.err) ex.error = "data after a refusal";
  }
  s->close();
  co_return ex;
}

std::string bigText(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(BridgeStandin, ExitHandshakeThenRelayBothWays) {
  testsupport::BridgeStandin bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.error();
  net::NetLoop loop;
  net::runBlocking(loop.executor(), [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = std::make_shared<net::tcp::acceptor>(*net::listenTcp(ex, "127.0.0.1:0"));
    asio::co_spawn(ex, echoServer(acc), asio::detached);
    std::string echoAddr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    auto closed = *net::listenTcp(ex, "127.0.0.1:0");
    std::string deadAddr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    auto conn = co_await obfs::DialWithLocal(bridge.addr(), std::nullopt, 5s);
    CO_ASSERT_TRUE(conn.ok());
    auto sess = mux::NewSession(ex, *conn);

    // Several streams at once, one of them to a port where nobody listens.
    std::vector<Exchange> results(4);
    auto left = std::make_shared<int>(4);
    auto done = net::Event::create(ex);
    std::vector<std::string> payloads = {"hello", bigText(3 << 20), "", "ignored"};
    for (int i = 0; i < 4; ++i) {
      std::string target = i == 3 ? deadAddr : echoAddr;
      asio::co_spawn(ex, viaBridge(sess, "talvex-exit:stream" + std::to_string(i), target, payloads[i]),
                     [&results, i, left, done](std::exception_ptr, Exchange r) {
                       results[i] = std::move(r);
                       if (--*left == 0) done->fire();
                     });
    }
    EXPECT_TRUE(co_await done->waitFor(30s));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].error, "");
      EXPECT_EQ(results[i].status, 0);
      EXPECT_TRUE(results[i].echoed == payloads[i]) << results[i].echoed.size() << " bytes back";
    }
    EXPECT_EQ(results[3].status, 1);
    EXPECT_EQ(results[3].error, "");

    auto names = bridge.streamNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"talvex-exit:stream0", "talvex-exit:stream1", "talvex-exit:stream2",
                                               "talvex-exit:stream3"}));
    EXPECT_EQ(bridge.targets().size(), 4u);
    EXPECT_EQ(bridge.sessionsAccepted(), 1u);

    // A bridge that goes away ends the client's session.
    bridge.dropSessions();
    EXPECT_TRUE(co_await sess->Done()->waitFor(5s));
    acc->close();
  }());
}

TEST(BridgeStandin, RunsAsAProgram) {
  testsupport::Process proc({testsupport::buildPath("bridge-standin"), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(proc.waitForOutput("listening on 127.0.0.1:", 10s)) << proc.output();
  auto out = proc.output();
  auto at = out.find("listening on ");
  std::string addr = out.substr(at + 13, out.find('\n', at) - at - 13);

  net::NetLoop loop;
  net::runBlocking(loop.executor(), [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = std::make_shared<net::tcp::acceptor>(*net::listenTcp(ex, "127.0.0.1:0"));
    asio::co_spawn(ex, echoServer(acc), asio::detached);
    auto conn = co_await obfs::DialWithLocal(addr, std::nullopt, 5s);
    CO_ASSERT_TRUE(conn.ok());
    auto sess = mux::NewSession(ex, *conn);
    auto r = co_await viaBridge(sess, "any-name", "127.0.0.1:" + std::to_string(acc->local_endpoint().port()), "round trip");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.echoed, "round trip");
    sess->Close();
    acc->close();
  }());
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(5s), std::optional<int>(0));
}

}  // namespace
