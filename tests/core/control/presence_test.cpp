// Presence and the session watch in-process, against the account-service stand-in: which
// heartbeats and leaves a connection produces, and what a token revoked elsewhere does. The
// node in use is an account node put in place directly; its server is a listener that never
// answers, which is all the connect's probe needs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/control/fake_desktop.h"
#include "tests/core/control/harness.h"
#include "tests/support/account_standin.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using controltest::Harness;
using testsupport::PresenceCall;

namespace {

constexpr auto kWait = 10s;  // for what arrives on its own; never reached when things work

struct Client {
  controltest::FakeDesktop desktop;
  testsupport::AccountStandin svc;
  testsupport::PortHolder server17, server20;
  std::unique_ptr<Harness> h;

  Client() {
    svc.addUser("ann@example.com", "secret-1");
    // The connect re-reads the account's nodes, so the service lists the two the tests use.
    auto node = [](int64_t id, uint16_t port) {
      testsupport::StandinProduct p;
      p.id = id;
      p.name = "api-" + std::to_string(id);
      p.port = port;
      p.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
      return p;
    };
    svc.setCountries({testsupport::StandinCountry{1, "日本", "Japan", "JP", testsupport::standinFlag({"#ffffff"}), 1,
                                                  {node(17, server17.port()), node(20, server20.port())}}});
    h = std::make_unique<Harness>([&](core::Config& c) {
      c.APIURL = svc.apiURL();
      c.SelectedNode = "";
    });
  }
  core::Control& ctl() { return h->ctl(); }
  std::string token() { return ctl().config().current().APIToken; }
  void signIn() {
    auto r = Harness::json(h->post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})"));
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  // Puts the node with `id` in place, its server at `port`, as a selection does.
  void useNode(const std::string& id, uint16_t port) {
    protocol::NodeDescriptor n;
    n.ID = id;
    n.Name = id;
    n.Protocol = "vmess";
    n.Address = "127.0.0.1";
    n.Port = port;
    n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    n.Extra["security"] = "aes-128-gcm";
    ctl().config().change([&](core::Config& c) {
      c.SelectedNode = id;
      c.DirectNode = n;
    });
    ctl().config().push();
  }
  void connect() { ASSERT_EQ(h->post("/v1/connect").body, "{\"ok\":true}\n"); }
  void disconnect() { ASSERT_EQ(h->post("/v1/disconnect").body, "{\"ok\":true}\n"); }
  // The presence calls, each as "heartbeat 17" or "leave 17".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : svc.presenceCalls())
      out.push_back(c.path.substr(c.path.find('/') + 1) + " " + std::to_string(c.nodeID));
    return out;
  }
  using Calls = std::vector<std::string>;
};

}  // namespace

TEST(Presence, HeartbeatAfterTheConnectAndAtEveryTick) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  s.h->settleBackground();
  // The pass that follows the connect.
  EXPECT_EQ(s.calls(), Client::Calls{"heartbeat 17"});
  auto first = s.svc.presenceCalls().at(0);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.token, s.token());
  EXPECT_EQ(s.svc.lastCall("node/heartbeat")->body, wire::Json::parse(R"({"node_id":17})"));
  EXPECT_EQ(s.ctl().presence().reportedNode(), "api-17");

  s.ctl().startPresence(20ms);
  ASSERT_TRUE(s.svc.waitPresence([](const auto& calls) { return calls.size() >= 4; }, kWait));
  for (const auto& c : s.svc.presenceCalls()) {
    EXPECT_EQ(c.path, "node/heartbeat");
    EXPECT_EQ(c.nodeID, 17);
    EXPECT_TRUE(c.accepted);
  }
}

TEST(Presence, MovingToAnotherNodeLeavesTheFirst) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  s.useNode("api-20", s.server20.port());
  s.connect();  // already connected: no probe, one more pass
  s.h->settleBackground();
  EXPECT_EQ(s.calls(), (Client::Calls{"heartbeat 17", "leave 17", "heartbeat 20"}));
  EXPECT_EQ(s.ctl().presence().reportedNode(), "api-20");
}

TEST(Presence, DisconnectSendsOneLeaveThenNothing) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  s.disconnect();
  s.h->settleBackground();
  EXPECT_EQ(s.calls(), (Client::Calls{"heartbeat 17", "leave 17"}));
  EXPECT_EQ(s.ctl().presence().reportedNode(), "");
  s.ctl().presence().tick();
  s.ctl().presence().tick();
  EXPECT_EQ(s.calls().size(), 2u);
}

TEST(Presence, NodesThatAreNotTheAccountsSendNothing) {
  struct Case {
    const char* name;
    std::string node;  // "" for the relay network
  };
  // An "api-" id without a product number never gets this far: the connect's recheck refuses it.
  for (const Case& c : {Case{"broker node", "n1"}, Case{"relay network", ""}}) {
    SCOPED_TRACE(c.name);
    Client s;
    s.signIn();
    if (!c.node.empty()) s.useNode(c.node, s.server17.port());
    s.connect();
    s.ctl().presence().tick();
    s.disconnect();
    s.h->settleBackground();
    EXPECT_TRUE(s.calls().empty()) << s.calls().front();
  }
}

TEST(Presence, SignOutWhileConnectedStopsHeartbeatsAndSendsNoLeave) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  s.h->settleBackground();
  ASSERT_EQ(s.calls(), Client::Calls{"heartbeat 17"});
  EXPECT_EQ(Harness::json(s.h->post("/v1/acct/logout"))["ok"], true);
  s.ctl().presence().tick();
  EXPECT_EQ(s.calls().size(), 1u);
  EXPECT_EQ(s.ctl().presence().reportedNode(), "api-17");  // kept until the connection ends
  s.disconnect();
  s.h->settleBackground();
  EXPECT_EQ(s.calls().size(), 1u);  // no token, so no leave
  EXPECT_EQ(s.ctl().presence().reportedNode(), "");
}

TEST(SessionWatch, RevokedTokenDisconnectsSignsOutAndTellsThePage) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  // An unreachable service or another code changes nothing.
  for (auto fault :
       {testsupport::textReply(502, "<html>down</html>"), testsupport::jsonReply(R"({"code":500,"msg":"busy"})")}) {
    s.svc.setFault("user/info", fault);
    s.ctl().session().check();
    EXPECT_FALSE(s.token().empty());
    EXPECT_TRUE(s.ctl().connection().running());
  }
  s.svc.setFault("user/info", std::nullopt);
  EXPECT_EQ(Harness::json(s.h->get("/v1/status"))["kicked"], "");

  s.ctl().startSessionWatch(20ms);
  s.svc.signInElsewhere("ann@example.com");
  auto until = std::chrono::steady_clock::now() + kWait;
  wire::Json status;
  do {
    std::this_thread::sleep_for(10ms);
    status = Harness::json(s.h->get("/v1/status"));
  } while (status["kicked"] == "" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status["kicked"], "账号已在其他设备登录，本机已断开连接并退出登录");
  EXPECT_EQ(status["connected"]["connected"], false);
  EXPECT_EQ(status["api_email"], "");
  EXPECT_FALSE(s.ctl().connection().running());
  EXPECT_TRUE(s.token().empty());
  // Shown on every poll until the next sign-in, then gone for good.
  EXPECT_EQ(Harness::json(s.h->get("/v1/status"))["kicked"], status["kicked"]);
  s.signIn();
  EXPECT_EQ(Harness::json(s.h->get("/v1/status"))["kicked"], "");
  EXPECT_EQ(s.ctl().session().kickedMsg(), "");
}

TEST(SessionWatch, SignInDuringACheckIsNotUndone) {
  Client s;
  s.signIn();
  s.useNode("api-17", s.server17.port());
  s.connect();
  std::string before = s.token();
  // The check's answer: the token it sent was revoked, told after a while.
  auto revoked = testsupport::jsonReply(R"({"code":301,"msg":"账号已在其他设备登录"})");
  revoked.delay = 1500ms;
  s.svc.setFault("user/info", revoked);
  int infoCalls = s.svc.calls("user/info");
  auto check = std::async(std::launch::async, [&] { s.ctl().session().check(); });
  auto until = std::chrono::steady_clock::now() + kWait;
  while (s.svc.calls("user/info") == infoCalls && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_GT(s.svc.calls("user/info"), infoCalls) << "the check never asked";
  s.svc.setFault("user/info", std::nullopt);
  s.signIn();  // a new token while the check waits for its answer
  std::string after = s.token();
  ASSERT_NE(after, before);
  check.get();
  EXPECT_EQ(s.token(), after);
  EXPECT_EQ(s.ctl().config().current().APIEmail, "ann@example.com");
  EXPECT_TRUE(s.ctl().connection().running());
  EXPECT_EQ(Harness::json(s.h->get("/v1/status"))["kicked"], "");
}
