// The relay-network session against stand-ins of the broker and of a bridge with its exit.
#include <gtest/gtest.h>

#include <thread>

#include "lib/net/event.h"
#include "tests/core/engine/fixture.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using enginetest::Engine;

namespace {

struct Network {
  Network() {
    broker.addUser(7, "s7");
    protocol::RouteResponse grant;
    grant.Exit.Hostname = "exit-1.example";
    grant.Bridges = {{"b1", bridge.addr(), ""},
                     {"b2", "127.0.0.1:" + std::to_string(testsupport::freePort()), ""},
                     {"b3", "127.0.0.1:" + std::to_string(testsupport::freePort()), ""}};
    broker.setRoutes(grant);
  }
  core::Config config() const {
    core::Config cfg;
    cfg.BrokerURL = broker.url();
    cfg.UID = 7;
    cfg.Secret = "s7";
    return cfg;
  }
  testsupport::BrokerStandin broker;
  testsupport::BridgeStandin bridge;
};

// An HTTP exchange over an exit stream.
net::Task<std::string> fetchOver(net::StreamPtr s) {
  // "Connection: close" makes the server end the stream after its answer, which is what ends the
  // read loop below.
  std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  co_await s->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->read(buf);
    // The bytes are kept before the error is looked at, because a read may return both at once.
    out.append(buf.begin(), buf.begin() + r.n);
    if (r.err) break;
  }
  s->close();
  co_return out;
}

// The condition is tested before the clock, so it gets at least one try even with a limit of zero.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(RelayNetwork, TokenIsReusedUntilAMinuteBeforeItExpires) {
  // With 61 s to live the token is still outside its last minute at the second call and is reused:
  // 1 call. With 59 s it is inside that minute from the start, so the second call fetches another:
  // 2 calls.
  for (auto [ttl, wantCalls] : {std::pair{61s, 1}, std::pair{59s, 2}}) {
    Network net;
    net.broker.setTokenTTL(ttl);
    Engine e(net.config());
    ASSERT_FALSE(e.ex->authenticate());
    ASSERT_FALSE(e.ex->authenticate());
    EXPECT_EQ(net.broker.calls("v1.authenticate"), wantCalls) << ttl.count();
    EXPECT_TRUE(e.logged("authenticated as uid=7"));
  }
}

TEST(RelayNetwork, EstablishDialsTheFirstBridgeAndStreamsReachTheTarget) {
  Network net;
  testsupport::HttpServer target([](const testsupport::HttpRequest& r) { return testsupport::textReply(200, "via exit " + r.path); });
  Engine e(net.config());
  auto err = e.run(e.ex->establish());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(e.logged("broker granted exit \"exit-1.example\" with 3 bridge(s)"));
  EXPECT_TRUE(e.logged("dialing bridge b1 (" + net.bridge.addr() + ")"));
  // The bridge counts the session once its side of the handshake is done, which may be a moment
  // after ours.
  EXPECT_TRUE(waitFor([&] { return net.bridge.sessionsAccepted() == 1u; }, 2s));

  std::string targetAddr = "127.0.0.1:" + std::to_string(target.port());
  // The host is a foreign name while the address is the local server's; the via() check below
  // shows that the exit was used.
  auto up = e.run(e.ex->route("example.com", targetAddr));
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->via(), "exit-1.example");
  std::string answer = e.run(fetchOver(up->stream()));
  EXPECT_NE(answer.find("via exit /hello"), std::string::npos) << answer;

  // The exit got the target line and a stream name naming the exit and the token.
  ASSERT_EQ(net.bridge.targets().size(), 1u);
  EXPECT_EQ(net.bridge.targets()[0], targetAddr);
  protocol::ExitRoute named;
  ASSERT_TRUE(named.ParseTarget(net.bridge.streamNames()[0]));
  EXPECT_EQ(named.Hostname, "exit-1.example");
  EXPECT_EQ(named.Token.UID, 7u);
}

TEST(RelayNetwork, ExitThatCannotReachTheTargetRefuses) {
  Network net;
  Engine e(net.config());
  ASSERT_FALSE(e.run(e.ex->establish()));
  auto up = e.run(e.ex->route("example.com", "127.0.0.1:" + std::to_string(testsupport::freePort())));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "exit refused: dial target failed");
}

TEST(RelayNetwork, BrokerProblemsAndEmptyGrants) {
  Network net;
  Engine e(net.config());
  // The failure is spent on this one call, so the next establish gets past authentication and
  // meets the empty grant.
  net.broker.failNext("v1.authenticate", "invalid credentials");
  auto err = e.run(e.ex->establish());
  EXPECT_EQ(err.message(), "authenticate: invalid credentials");
  net.broker.setRoutes(protocol::RouteResponse{});
  err = e.run(e.ex->establish());
  EXPECT_EQ(err.message(), "no bridges available from broker");
  net.broker.setHTTPFailure("v1.get_routes", 503, "busy");
  err = e.run(e.ex->establish());
  EXPECT_EQ(err.message(), "get_routes: jrpc: v1.get_routes: http 503: busy");
}

TEST(RelayNetwork, ConnectLoopReconnectsWhenTheBridgeGoesAway) {
  Network net;
  Engine e(net.config());
  auto cancel = net::Event::create(e.loop.executor());
  auto ended = net::Event::create(e.loop.executor());
  // The lambda takes its values as parameters, which live in the coroutine's frame. Captures would
  // live in the lambda object, which is gone after this statement while the coroutine still runs.
  net::asio::co_spawn(e.loop.executor(),
                      [](core::Exchanger& ex, net::EventPtr cancel, net::EventPtr ended) -> net::Task<> {
                        co_await ex.connectLoop(cancel);
                        ended->fire();
                      }(*e.ex, cancel, ended),
                      net::asio::detached);
  ASSERT_TRUE(waitFor([&] { return e.ex->connected(); }, 10s));
  net.bridge.dropSessions();
  ASSERT_TRUE(waitFor([&] { return e.logged("bridge session broke; reconnecting"); }, 5s));
  EXPECT_FALSE(e.ex->connected());  // for the 300 ms before the next attempt
  // The count of 2 shows that the bridge too has seen a second session.
  ASSERT_TRUE(waitFor([&] { return e.ex->connected() && net.bridge.sessionsAccepted() == 2; }, 10s));
  // Cancel fires before the session is dropped, so the loop can tell this end from a broken
  // bridge. The wait then makes sure the coroutine is done with the exchanger before the engine
  // goes.
  cancel->fire();
  e.ex->dropSession();
  EXPECT_TRUE(ended->waitBlocking(5s));
}

TEST(RelayNetwork, NodeListGetsOneMoreTryAfterATokenProblem) {
  Network net;
  protocol::NodeDescriptor n;
  n.ID = "n1";
  net.broker.setNodes({n});
  Engine e(net.config());
  ASSERT_FALSE(e.ex->authenticate());
  net.broker.failNext("v1.get_nodes", "token expired");
  auto nodes = e.ex->fetchNodes();
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  EXPECT_EQ(nodes->at(0).ID, "n1");
  // The counts add up over the test: the failed call and its retry make 2, and the fetch after
  // "database down" adds just one.
  EXPECT_EQ(net.broker.calls("v1.get_nodes"), 2);
  net.broker.failNext("v1.get_nodes", "database down");
  auto failed = e.ex->fetchNodes();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "database down");
  EXPECT_EQ(net.broker.calls("v1.get_nodes"), 3);  // no second try
}

TEST(RelayNetwork, NodeModeListsTheNodeInUseWithoutTheBroker) {
  Network net;
  core::Config cfg = net.config();
  cfg.DirectNode.ID = "mine";
  cfg.DirectNode.Address = "203.0.113.9";
  Engine e(cfg);
  auto nodes = e.ex->fetchNodes();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->at(0).ID, "mine");
  // A sum of zero means that neither method was called, not even to get a token.
  EXPECT_EQ(net.broker.calls("v1.get_nodes") + net.broker.calls("v1.authenticate"), 0);
}
