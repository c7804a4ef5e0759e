// The routing decision and the engine's bookkeeping.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/core/engine/fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using enginetest::Engine;
using namespace std::chrono_literals;

namespace {
// Whether the status reports the broker reachable within a few seconds (its probe runs apart).
bool brokerOkSoon(core::Exchanger& ex) {
  for (int i = 0; i < 250; ++i) {
    if (ex.status()["broker_ok"] == true) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
}  // namespace

TEST(Exchanger, LoopbackHosts) {
  for (const char* yes : {"localhost", "LOCALHOST.", "a.localhost", "127.8.9.10", "[::1]", "0.0.0.0", "::", "::ffff:127.0.0.1"})
    EXPECT_TRUE(core::Exchanger::isLoopbackHost(yes)) << yes;
  for (const char* no : {"localhost.example", "10.0.0.1", "example.com", ""})
    EXPECT_FALSE(core::Exchanger::isLoopbackHost(no)) << no;
}

TEST(Exchanger, BypassFollowsTheLanAndChinaSettings) {
  struct Case {
    bool blockLAN, proxyChina;
    const char* host;
    bool direct;
  } cases[] = {
      {false, false, "192.168.1.10", true},  {true, false, "192.168.1.10", false}, {true, false, "127.0.0.1", true},
      {false, false, "www.baidu.com", true}, {false, true, "www.baidu.com", false}, {false, false, "example.com", false},
      {false, false, "114.114.114.114", true}, {false, true, "114.114.114.114", false},
  };
  Engine e;
  for (const auto& c : cases) {
    core::Config cfg;
    cfg.BlockLAN = c.blockLAN;
    cfg.ProxyChina = c.proxyChina;
    e.ex->updateConfig(cfg);
    EXPECT_EQ(e.ex->bypass(c.host), c.direct) << c.host << " blockLAN=" << c.blockLAN << " proxyChina=" << c.proxyChina;
  }
}

TEST(Exchanger, LocalBindOnlyForNonLoopbackTargets) {
  Engine e;
  EXPECT_FALSE(e.ex->localBindFor("192.168.1.1:80"));  // outside TUN mode nothing is bound
  core::Config cfg;
  cfg.LocalBindIP = "10.1.2.3";
  e.ex->updateConfig(cfg);
  EXPECT_FALSE(e.ex->localBindFor("127.0.0.1:8080"));
  auto bound = e.ex->localBindFor("192.168.1.1:80");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ip.to_string(), "10.1.2.3");
  EXPECT_FALSE(bound->tied());                     // no interface here carries it
  EXPECT_TRUE(e.ex->localBindFor("example.com"));  // a target without port is taken whole
}

TEST(Exchanger, NoNodeAndNoSessionFailsTheRelayWay) {
  Engine e;
  auto up = e.run(e.ex->route("example.com", "example.com:443"));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "not connected to any bridge");
  auto direct = e.run(e.ex->dialDirect("example.com:80"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "no direct node configured");
}

TEST(Exchanger, DirectWayForLoopbackAndTheRouteError) {
  Engine e;
  testsupport::HttpServer srv([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "hi"); });
  auto up = e.run(e.ex->route("127.0.0.1", "127.0.0.1:" + std::to_string(srv.port())));
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->via(), "direct");
  e.loop.runSync([&] { up->Close(); });
  auto refused = e.run(e.ex->route("127.0.0.1", "127.0.0.1:" + std::to_string(testsupport::freePort())));
  EXPECT_FALSE(refused.ok());  // no fallback to another way
}

TEST(Exchanger, StatusInNodeModeNeverAsksTheBroker) {
  testsupport::HttpServer broker([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "{}"); });
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  cfg.DirectNode.Name = "Tokyo 1";
  cfg.DirectNode.Address = "203.0.113.7";
  Engine e(cfg);
  auto st = e.ex->status();
  EXPECT_EQ(st["bridge"], "Tokyo 1");
  EXPECT_EQ(st["exit"], "203.0.113.7");
  EXPECT_EQ(st["broker_ok"], false);
  EXPECT_EQ(broker.requestCount(), 0u);
  // Outside node mode the broker's /v1/info is probed.
  e.ex->updateConfig(core::Config{});
  core::Config relay;
  relay.BrokerURL = broker.url();
  e.ex->updateConfig(relay);
  EXPECT_TRUE(brokerOkSoon(*e.ex));
  EXPECT_EQ(broker.requestCount(), 1u);
}

// The status is asked every second and must not wait on the broker: it reads the last probe's
// answer, and asking again does not probe again until that answer is a few seconds old.
TEST(Exchanger, StatusReadsTheLastProbeInsteadOfProbingEachTime) {
  testsupport::HttpServer broker([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "{}"); });
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  Engine e(cfg);
  EXPECT_EQ(e.ex->status()["broker_ok"], false);  // nothing known yet: the probe has just begun
  ASSERT_TRUE(brokerOkSoon(*e.ex));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e.ex->status()["broker_ok"], true);
  EXPECT_EQ(broker.requestCount(), 1u);

  // Another broker: its own answer, not the last one's.
  testsupport::HttpServer down([](const testsupport::HttpRequest&) { return testsupport::textReply(503, "{}"); });
  cfg.BrokerURL = down.url();
  e.ex->updateConfig(cfg);
  EXPECT_EQ(e.ex->status()["broker_ok"], false);
  for (int i = 0; i < 100 && down.requestCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(down.requestCount(), 1u);
  EXPECT_EQ(e.ex->status()["broker_ok"], false);
}

// The probe takes the broker's own answer: a redirect is not followed, and a huge body is not
// read whole (its status still counts).
TEST(Exchanger, BrokerProbeFollowsNoRedirectAndReadsLittle) {
  testsupport::HttpServer elsewhere([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "{}"); });
  testsupport::HttpServer moved([&](const testsupport::HttpRequest&) {
    return testsupport::HttpReply{.status = 302, .headers = {{"Location", elsewhere.url() + "/v1/info"}}};
  });
  testsupport::HttpServer big(
      [](const testsupport::HttpRequest&) { return testsupport::textReply(200, std::string(32 << 20, 'b')); });
  core::Config cfg;
  cfg.BrokerURL = moved.url();
  Engine e(cfg);
  EXPECT_EQ(e.ex->status()["broker_ok"], false);
  for (int i = 0; i < 100 && moved.requestCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_EQ(e.ex->status()["broker_ok"], false);

  cfg.BrokerURL = big.url();
  e.ex->updateConfig(cfg);
  EXPECT_TRUE(brokerOkSoon(*e.ex));
}

TEST(Exchanger, StatusShowsTheBrokerURLWithoutItsPassword) {
  std::string auth;
  testsupport::HttpServer broker([&](const testsupport::HttpRequest& r) {
    auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    return testsupport::textReply(200, "{}");
  });
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  cfg.BrokerURL.insert(cfg.BrokerURL.find("//") + 2, "ops:hunter2@");
  Engine e(cfg);
  auto st = e.ex->status();
  EXPECT_EQ(st["broker_url"], "http://ops:xxxxx@127.0.0.1:" + std::to_string(broker.port()));
  EXPECT_TRUE(brokerOkSoon(*e.ex));  // the probe itself used the real URL
  EXPECT_FALSE(auth.empty());
}

TEST(Exchanger, TrackingAndClosingClientConnections) {
  Engine e;
  testsupport::HttpServer srv([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "hi"); });
  auto conn = e.run(e.ex->dialPlain("127.0.0.1:" + std::to_string(srv.port())));
  ASSERT_TRUE(conn.ok());
  std::optional<net::Owned<net::Stream>> tracked;
  e.loop.runSync([&] { tracked.emplace(*conn, e.ex->clients()); });
  EXPECT_EQ(e.ex->trackedConns(), 1u);
  e.ex->closeActiveConns();
  EXPECT_EQ(e.ex->trackedConns(), 0u);
  std::vector<uint8_t> buf(4);
  auto r = e.run([](net::StreamPtr c, std::vector<uint8_t>* b) -> net::Task<net::IoResult> {
    co_return co_await c->read(*b);
  }(*conn, &buf));
  EXPECT_TRUE(r.err.is(net::errClosed())) << r.err.message();
  EXPECT_FALSE(e.ex->waitNoConns(10ms)) << "its owner still holds it";
  e.loop.runSync([&] { tracked.reset(); });  // after the table was emptied: nothing to remove, no harm
  EXPECT_TRUE(e.ex->waitNoConns(1s));
}
