// Presence through the client binary: signed in at the account-service stand-in and connected
// to an account node served by a real VMess server (v2ray), the client reports the node with a
// heartbeat, and leaves it when it disconnects.
#include <gtest/gtest.h>

#include "tests/core/control/e2e.h"
#include "tests/support/account_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/v2ray_server.h"

using namespace std::chrono_literals;
using testsupport::PresenceCall;

TEST(PresenceE2E, HeartbeatAfterConnectAndLeaveAfterDisconnect) {
  testsupport::HttpServer sink(
      [](const testsupport::HttpRequest&) { return testsupport::jsonReply(R"({"ip":"198.51.100.23"})"); });
  testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())});
  testsupport::AccountStandin account;
  account.addUser("ann@example.com", "secret-1");
  testsupport::StandinProduct tokyo;
  tokyo.id = 17;
  tokyo.name = "Tokyo 17";
  tokyo.port = v2ray.aeadPort();
  tokyo.uuid = v2ray.uuid();
  account.setCountries({testsupport::StandinCountry{1, "日本", "Japan", "JP", testsupport::standinFlag({"#ffffff"}), 1, {tokyo}}});
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s7");
  testsupport::ClientOptions o;
  o.brokerURL = broker.url();
  o.extraConfig = R"("uid":7,"secret":"s7","api_url":")" + account.apiURL() + "\"";
  o.env = {{"DORVINET_IPINFO_HOST", "whatismyip.example"}};  // the node's server sends it to the sink
  testsupport::ClientProcess c(o);

  auto login = e2e::json(c.post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})"));
  ASSERT_EQ(login["ok"], true) << login.dump() << c.proc().output();
  ASSERT_EQ(e2e::json(c.get("/v1/acct/nodes"))["ok"], true);  // the page lists them before a pick
  ASSERT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"api-17"})"))["ok"], true);
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();

  std::string token = account.tokenOf("ann@example.com");
  auto heartbeat = [&](const PresenceCall& p) {
    return p.path == "node/heartbeat" && p.nodeID == 17 && p.token == token && p.accepted;
  };
  ASSERT_TRUE(account.waitPresence([&](const auto& calls) { return !calls.empty() && heartbeat(calls.front()); }, 10s))
      << c.proc().output();

  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
  ASSERT_TRUE(account.waitPresence([](const auto& calls) { return calls.back().path == "node/leave"; }, 10s))
      << c.proc().output();
  auto calls = account.presenceCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].nodeID, 17);
  EXPECT_EQ(calls[1].token, token);
  EXPECT_TRUE(calls[1].accepted);
  EXPECT_EQ(account.lastCall("node/leave")->body, wire::Json::parse(R"({"node_id":17})"));
}
