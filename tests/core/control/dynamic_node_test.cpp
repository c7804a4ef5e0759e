// Credentials of dynamic account nodes: the request and its polls against the stand-in (with a
// clock of the test's own, so no test waits for real), and the credential obtained at connect.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/config/config.h"
#include "core/connect/connection.h"
#include "core/connect/dynamic_node.h"
#include "tests/core/control/account_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/v2ray_server.h"

using namespace std::chrono_literals;
using controltest::country;
using controltest::product;
using controltest::kUUID;
using controltest::SignedInAccount;
using testsupport::AccountStandin;

namespace {

// A clock that moves only when the polls wait; each wait is recorded and may do something.
struct FakeClock {
  net::TimePoint now = net::TimePoint{} + 1000h;
  std::vector<net::Clock::duration> waits;
  std::function<void()> onWait;
};

net::Task<bool> fakeSleep(FakeClock* c, net::Clock::duration d, net::EventPtr cancel) {
  c->waits.push_back(d);
  c->now += d;
  if (c->onWait) c->onWait();
  co_return !(cancel && cancel->fired());
}

core::PollClock pollClock(FakeClock* c) {
  return core::PollClock{
      [c](net::Clock::duration d, net::EventPtr cancel) { return fakeSleep(c, d, std::move(cancel)); },
      [c] { return c->now; }};
}

// The node as the account's list gives it.
protocol::NodeDescriptor listed(int64_t id) {
  protocol::NodeDescriptor n;
  n.ID = "api-" + std::to_string(id);
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = 4000;
  n.Extra = {{"available", true}, {"dynamic", true}, {"product_id", id}};
  return n;
}

struct Dyn {
  SignedInAccount a;
  boost::asio::thread_pool pool{2};
  FakeClock clock;
  ~Dyn() { pool.join(); }

  core::DynamicNode obtain(const protocol::NodeDescriptor& n, net::EventPtr cancel = nullptr) {
    core::DynamicNodeDeps d{a.h->ctl().config(), a.h->ctl().acct(), pool};
    return net::runBlocking(a.h->loop().executor(), core::acctConnectNode(d, n, cancel, pollClock(&clock)));
  }
  void offer(int64_t id, int polls, wire::Json retryAfter) {
    auto p = product(id, 4000, kUUID);
    p.dynamic = true;
    p.sealed = true;
    p.pollsUntilReady = polls;
    p.retryAfter = retryAfter;
    a.svc.setCountries({country(1, "JP", 1, {p})});
  }
};

}  // namespace

TEST(DynamicNode, WaitBetweenPolls) {
  struct Case {
    int64_t retryAfter;
    net::Clock::duration want;
  } cases[] = {{0, 1s}, {10, 1s}, {2, 2s}, {1, 1s}, {3, 3s}, {4, 1s}, {-2, 1s}};
  for (const auto& c : cases) EXPECT_EQ(core::pollWait(c.retryAfter), c.want) << c.retryAfter;
}

TEST(DynamicNode, PollsAtTheServiceRateUntilTheCredentialIsReady) {
  struct Case {
    wire::Json retryAfter;
    int polls;
    std::vector<net::Clock::duration> waits;
  } cases[] = {
      {0, 2, {1s, 1s}}, {10, 1, {1s}}, {2, 2, {2s, 2s}}, {nullptr, 1, {1s}},  // no "retry_after" at all
      {3, 0, {}},                                                             // ready with the first answer
  };
  for (const auto& c : cases) {
    Dyn t;
    t.offer(5, c.polls, c.retryAfter);
    auto got = t.obtain(listed(5));
    EXPECT_EQ(got.msg, "") << c.retryAfter;
    EXPECT_EQ(got.node.UUID, kUUID);  // opened with the sign-in token
    EXPECT_EQ(got.node.ID, "api-5");
    EXPECT_EQ(got.node.Extra, listed(5).Extra);
    EXPECT_EQ(t.clock.waits, c.waits) << c.retryAfter;
    EXPECT_EQ(t.a.svc.calls("nodes/connect/status"), c.polls);

    auto ask = t.a.svc.lastCall("nodes/connect");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->method, "POST");
    EXPECT_EQ(ask->token, t.a.token());
    EXPECT_EQ(wire::dump(ask->body), wire::dump(wire::Json{{"device_id", t.a.cfg().DeviceID},
                                                           {"device_name", core::deviceName()},
                                                           {"platform", "mac"},
                                                           {"product_id", 5}}));
    if (c.polls > 0) {
      auto poll = t.a.svc.lastCall("nodes/connect/status");
      EXPECT_EQ(poll->method, "GET");
      EXPECT_EQ(poll->query, (std::map<std::string, std::string>{{"product_id", "5"}, {"request_id", "req-1"}}));
    }
  }
}

TEST(DynamicNode, GivesUpAfterTwentySecondsOrWithoutARequest) {
  Dyn t;
  t.offer(5, 100, 3);
  EXPECT_EQ(t.obtain(listed(5)).msg, "节点正在准备中，请稍后再连");
  // Polls at 3 s, 6 s, ... 21 s: the seventh is the first after the limit.
  EXPECT_EQ(t.a.svc.calls("nodes/connect/status"), 7);
  EXPECT_EQ(t.clock.waits, std::vector<net::Clock::duration>(7, 3s));

  Dyn none;
  none.a.svc.setFault("nodes/connect", AccountStandin::ok(wire::Json{{"status", "pending"}, {"retry_after", 1}}));
  EXPECT_EQ(none.obtain(listed(5)).msg, "节点正在准备中，请稍后再连");
  EXPECT_TRUE(none.clock.waits.empty());
}

TEST(DynamicNode, FailuresOfTheExchange) {
  Dyn t;
  t.offer(5, 1, 1);

  // The product number comes from the id when the node does not carry it.
  auto bare = listed(5);
  bare.Extra.erase("product_id");
  EXPECT_EQ(t.obtain(bare).msg, "");
  EXPECT_EQ(t.a.svc.lastCall("nodes/connect")->body["product_id"], 5);

  // Ready, but no credential that opens.
  t.a.svc.setFault("nodes/connect", AccountStandin::ok(wire::Json{{"status", "success"}, {"node", {{"uuid", "%%"}}}}));
  EXPECT_EQ(t.obtain(listed(5)).msg, core::kBadCredential);
  EXPECT_EQ(t.a.log.with("dynamic node 5: bad credential: node uuid: illegal base64 data").size(), 1u);
  t.a.svc.setFault("nodes/connect", AccountStandin::ok(wire::Json{{"status", "success"}}));
  EXPECT_EQ(t.obtain(listed(5)).msg, core::kBadCredential);
  EXPECT_EQ(t.a.log.with("dynamic node 5: bad credential: <nil>").size(), 1u);

  // The service's own refusal, and no service.
  t.a.svc.setFault("nodes/connect", std::nullopt);
  t.a.svc.setCountries({country(1, "JP", 1, {product(5, 4000, kUUID)})});
  EXPECT_EQ(t.obtain(listed(5)).msg, "该节点无需申请");
  testsupport::HttpReply hangUp;
  hangUp.hangUp = true;
  t.a.svc.setFault("nodes/connect", hangUp);
  EXPECT_EQ(t.obtain(listed(5)).msg.rfind("无法连接账号服务: Post \"", 0), 0u);
}

TEST(DynamicNode, SignInEndingWhilePollingClearsTheSession) {
  Dyn t;
  t.offer(5, 3, 1);
  t.clock.onWait = [&] { t.a.svc.signInElsewhere(controltest::kEmail); };
  EXPECT_EQ(t.obtain(listed(5)).msg, "登录已过期，请重新登录");
  EXPECT_EQ(t.a.svc.calls("nodes/connect/status"), 1);
  EXPECT_TRUE(t.a.cfg().APIToken.empty());
  EXPECT_TRUE(t.a.cfg().APIEmail.empty());
  // Signed out: nothing is asked.
  EXPECT_EQ(t.obtain(listed(5)).msg, "登录已过期，请重新登录");
  EXPECT_EQ(t.a.svc.calls("nodes/connect"), 1);
}

TEST(DynamicNode, CancelEndsTheWait) {
  Dyn t;
  t.offer(5, 3, 1);
  auto cancel = net::Event::create(t.a.h->loop().executor());
  t.clock.onWait = [&] { cancel->fire(); };
  EXPECT_EQ(t.obtain(listed(5), cancel).msg, core::kConnectCancelled);
  EXPECT_EQ(t.a.svc.calls("nodes/connect/status"), 0);
}

namespace {

// DORVINET_IPINFO_HOST for the connect's probe, while it lives.
struct IPInfoHost {
  explicit IPInfoHost(const char* host) { setenv("DORVINET_IPINFO_HOST", host, 1); }
  ~IPInfoHost() { unsetenv("DORVINET_IPINFO_HOST"); }
};

}  // namespace

TEST(DynamicNode, CredentialObtainedAtConnect) {
  testsupport::HttpServer sink([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "sink"); });
  testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())});
  IPInfoHost ipinfo("whatismyip.example");  // v2ray sends it to the sink
  SignedInAccount a;
  auto p = product(5, v2ray.aeadPort(), v2ray.uuid());
  p.dynamic = true;
  p.sealed = true;
  p.pollsUntilReady = 1;
  p.retryAfter = 1;
  a.svc.setCountries({country(1, "JP", 1, {p})});
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);

  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"api-5"})")["ok"], true);
  EXPECT_TRUE(a.cfg().DirectNode.UUID.empty());  // asked for at connect, not before
  EXPECT_EQ(a.post("/v1/connect"), wire::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(a.cfg().DirectNode.UUID, v2ray.uuid());
  EXPECT_EQ(a.h->ctl().engine().directNodeInfo().UUID, v2ray.uuid());
  EXPECT_TRUE(a.h->ctl().engine().connected());
  EXPECT_EQ(a.svc.calls("nodes/connect"), 1);
  EXPECT_EQ(a.svc.calls("nodes/connect/status"), 1);
  a.post("/v1/disconnect");

  // "auto" lands on the same node and asks for a credential of its own.
  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"auto"})")["ok"], true);
  EXPECT_EQ(a.post("/v1/connect"), wire::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(a.cfg().DirectNode.ID, "api-5");
  EXPECT_EQ(a.cfg().DirectNode.UUID, v2ray.uuid());
  EXPECT_EQ(a.svc.calls("nodes/connect"), 2);
  a.post("/v1/disconnect");
}

TEST(DynamicNode, DisconnectCutsTheConnectsWaitShort) {
  SignedInAccount a;
  auto p = product(5, 4000, kUUID);
  p.dynamic = true;
  p.pollsUntilReady = 100;
  p.retryAfter = 3;
  a.svc.setCountries({country(1, "JP", 1, {p})});
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);
  ASSERT_EQ(a.post("/v1/select_node", R"({"id":"api-5"})")["ok"], true);

  auto connect = std::async(std::launch::async, [&] { return a.post("/v1/connect"); });
  while (a.svc.calls("nodes/connect") == 0) std::this_thread::sleep_for(10ms);
  a.post("/v1/disconnect");
  // The wait before the first poll (3 s) is cut short: no poll is ever sent.
  EXPECT_EQ(connect.get()["msg"], core::kConnectCancelled);
  EXPECT_EQ(a.svc.calls("nodes/connect/status"), 0);
  EXPECT_FALSE(a.h->ctl().connection().running());
}
