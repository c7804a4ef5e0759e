// The proxy handlers in-process: the pure target helpers (including the default ports 80 and
// 443, which a test cannot bind), the connection table on every way out of a handler, and Nagle
// off on every connection the accept loop hands on.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/tcp_pair.h"

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "core/proxy/accept.h"
#include "core/proxy/proxy.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "tests/support/coro.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using net::Task;

TEST(HttpTargets, AbsoluteAndConnectForms) {
  struct Case {
    std::string target, authority, dial, origin;
  } cases[] = {
      {"https://host/a?b", "host", "host:443", "/a?b"},
      {"http://host", "host", "host:80", "/"},
      {"HTTPS://Host:8443/x", "Host:8443", "Host:8443", "/x"},
      {"Https://host/", "host", "host:443", "/"},
      {"http://[::1]:8080/p", "[::1]:8080", "[::1]:8080", "/p"},
      {"http://[::1]/p", "[::1]", "[::1]:80", "/p"},  // the address's own colons are no port
      {"ftp://files.example/pub", "files.example", "files.example:80", "/pub"},
      {"/plain/path", "", "", "/plain/path"},
      {"http://", "", "", "http://"},                 // nothing after the "//"
      {"x//y//host/z", "y", "y:80", "//host/z"},             // the first "//" with something after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(core::hostFromAbsolute("GET", c.target), c.authority);
    EXPECT_EQ(core::absoluteTarget(c.target), c.dial);
    EXPECT_EQ(core::originOf(c.target), c.origin);
  }

  struct Connect {
    std::string target, dial;
  } connects[] = {
      {"example.com", "example.com:443"},
      {"  example.com:8443\t", "example.com:8443"},
      {"10.0.0.1", "10.0.0.1:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
  };
  for (const auto& c : connects) EXPECT_EQ(core::connectTarget(c.target), c.dial) << c.target;
}

namespace {

// True when the stream ends (end of data, reset) within 5 s.
Task<bool> endsSoon(net::Stream& s) {
  s.setReadDeadline(net::Clock::now() + 5s);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read(buf);
    if (r.err) co_return !r.err.is(net::errTimeout());
  }
}

Task<> runHandler(bool socks, net::StreamPtr conn, core::Exchanger* ex, core::Stats* st, net::EventPtr done) {
  if (socks)
    co_await core::socksHandleConn(conn, *ex, *st);
  else
    co_await core::httpHandleConn(conn, *ex, *st);
  done->fire();
}

using testsupport::bytes;

enum class Then { Nothing, AppLeaves, FarLeaves };

struct WayOut {
  std::string name;
  bool socks;
  std::string input;  // "$PORT" stands for the far listener's port, "$REFUSED" for a refused one
  bool endInput;      // the application half-closes after its input
  Then then;
};

std::string replaceAll(std::string text, const std::string& key, uint16_t value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), std::to_string(value));
  return text;
}

std::string socksTo(uint16_t port) { return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}); }

Task<> checkWayOut(WayOut c, core::Exchanger* ex, core::Stats* st) {
  auto exec = co_await net::asio::this_coro::executor;
  auto far = net::listenTcp(exec, "127.0.0.1:0");
  uint16_t port = far->local_endpoint().port();
  uint16_t refused = testsupport::freePort();
  std::string input = c.input == "SOCKS_TO_FAR"       ? socksTo(port)
                      : c.input == "SOCKS_TO_REFUSED" ? socksTo(refused)
                                                      : replaceAll(replaceAll(c.input, "$PORT", port), "$REFUSED", refused);
  auto pair = co_await testsupport::tcpPair();
  CO_ASSERT_TRUE(pair.dialer && pair.accepted);
  auto done = net::Event::create(exec);
  net::asio::co_spawn(exec, runHandler(c.socks, pair.accepted, ex, st, done), net::asio::detached);
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  co_await pair.dialer->write(raw);
  if (c.endInput) co_await pair.dialer->closeWrite();

  if (c.then != Then::Nothing) {
    auto [ec, sock] = co_await far->async_accept(net::useTuple);
    CO_ASSERT_FALSE(ec);
    auto farConn = std::make_shared<net::TcpStream>(std::move(sock));
    if (c.then == Then::AppLeaves) {
      pair.dialer->close();
      EXPECT_TRUE(co_await endsSoon(*farConn)) << "the upstream must be closed";
    } else {
      farConn->close();
    }
  }
  EXPECT_TRUE(co_await done->waitFor(5s)) << "the handler did not return";
  EXPECT_EQ(ex->trackedConns(), 0u);
  EXPECT_EQ(st->active.load(), 0);
  if (c.then != Then::AppLeaves) {
    EXPECT_TRUE(co_await endsSoon(*pair.dialer)) << "the client must be closed";
  }
}

}  // namespace

TEST(ProxyHandlers, EveryWayOutUntracksAndClosesTheClient) {
  net::NetLoop loop;
  boost::asio::thread_pool pool(1);
  core::Exchanger ex(core::Config{}, loop, pool);
  core::Stats st;
  const std::vector<WayOut> cases = {
      {"socks: bad greeting version", true, bytes({4, 1, 0}), false, Then::Nothing},
      {"socks: greeting cut short", true, bytes({5, 3, 0}), true, Then::Nothing},
      {"socks: request cut short", true, bytes({5, 1, 0, 5, 1}), true, Then::Nothing},
      {"socks: host name cut short", true, bytes({5, 1, 0, 5, 1, 0, 3, 9, 'a'}), true, Then::Nothing},
      {"socks: command not supported", true, bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), false, Then::Nothing},
      {"socks: address type not supported", true, bytes({5, 1, 0, 5, 1, 0, 7}), false, Then::Nothing},
      {"socks: route refused", true, "SOCKS_TO_REFUSED", false, Then::Nothing},
      {"socks: relay ended by the application", true, "SOCKS_TO_FAR", false, Then::AppLeaves},
      {"socks: relay ended by the far side", true, "SOCKS_TO_FAR", false, Then::FarLeaves},
      {"http: head cut short", false, "GET http://127.0.0.1:$PORT/ HTTP/1.1\r\n", true, Then::Nothing},
      {"http: head too long", false, "GET http://h/ HTTP/1.1\r\nX: " + std::string(140000, 'x'), false, Then::Nothing},
      {"http: no authority", false, "GET / HTTP/1.1\r\n\r\n", false, Then::Nothing},
      {"http: route refused", false, "CONNECT 127.0.0.1:$REFUSED HTTP/1.1\r\n\r\n", false, Then::Nothing},
      {"http: tunnel ended by the application", false, "CONNECT 127.0.0.1:$PORT HTTP/1.1\r\n\r\n", false, Then::AppLeaves},
      {"http: request ended by the far side", false, "GET http://127.0.0.1:$PORT/ HTTP/1.1\r\n\r\n", false, Then::FarLeaves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::runBlocking(loop.executor(), checkWayOut(c, &ex, &st));
  }
  EXPECT_EQ(st.nconns.load(), 4);  // the four routed connections, none of the failures
}

namespace {

// What the test handler saw of the connection the accept loop handed it: -1 until it ran.
std::atomic<int> gNoDelay{-1};

Task<> recordNoDelay(net::StreamPtr client, core::Exchanger&, core::Stats&) {
  auto* tcp = dynamic_cast<net::TcpStream*>(client.get());
  net::tcp::no_delay opt;
  boost::system::error_code ec;
  if (tcp) tcp->socket().get_option(opt, ec);
  gNoDelay = tcp && !ec && opt.value() ? 1 : 0;
  client->close();
  co_return;
}

}  // namespace

TEST(ProxyAccept, ClientConnectionsHaveNagleOff) {
  // A reply is one small write; with Nagle on, it could wait for the acknowledgement of the
  // bytes before it. The accept loop turns it off for every connection it hands on.
  net::NetLoop loop;
  boost::asio::thread_pool pool(1);
  core::Exchanger ex(core::Config{}, loop, pool);
  core::Stats st;
  std::shared_ptr<net::tcp::acceptor> listener;
  uint16_t port = 0;
  loop.runSync([&] {
    listener = std::make_shared<net::tcp::acceptor>(std::move(*net::listenTcp(loop.executor(), "127.0.0.1:0")));
    port = listener->local_endpoint().port();
    net::asio::co_spawn(loop.executor(), core::acceptLoop(listener, &recordNoDelay, ex, st), net::asio::detached);
  });
  for (int i = 0; i < 3; ++i) {  // the first connection and the ones after it alike
    SCOPED_TRACE(i);
    gNoDelay = -1;
    auto app = net::runBlocking(loop.executor(), net::dialTcp("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(app);
    for (int waited = 0; gNoDelay == -1 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gNoDelay.load(), 1);
    loop.runSync([&] { (*app)->close(); });
  }
  loop.runSync([&] { listener->close(); });
}
