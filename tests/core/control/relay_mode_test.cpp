// Without a node: traffic goes over the relay network (broker stand-in, bridge + exit stand-in).
#include <gtest/gtest.h>

#include <thread>

#include "tests/core/control/e2e.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"

using namespace std::chrono_literals;

TEST(RelayMode, FetchThroughTheExitAndRecoverWhenTheBridgeDrops) {
  testsupport::HttpServer sink(
      [](const testsupport::HttpRequest& r) { return testsupport::textReply(200, "exit reached " + r.path); });
  testsupport::BridgeStandin::Options bo;
  bo.redirect = "127.0.0.1:" + std::to_string(sink.port());  // every target ends at the sink
  testsupport::BridgeStandin bridge(bo);
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s7");
  broker.grantOneBridge("exit-7.example", "bridge-a", bridge.addr());

  testsupport::ClientOptions o;
  o.brokerURL = broker.url();
  o.extraConfig = R"("uid":7,"secret":"s7")";
  testsupport::ClientProcess c(o);
  EXPECT_EQ(c.post("/v1/select_node", R"({"id":""})").body, "{\"ok\":true,\"selected\":\"\"}\n");
  EXPECT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();

  auto first = e2e::viaSocks(c, "http://www.example.com/one");
  EXPECT_EQ(first.output, "exit reached /one") << c.proc().output();
  // The sink answers for any target, so the bridge's own record is what shows that the host name
  // arrived unresolved, with port 80.
  EXPECT_EQ(bridge.targets().back(), "www.example.com:80");
  auto st = e2e::json(c.get("/v1/status"));
  EXPECT_EQ(st["connected"]["connected"], true);
  EXPECT_EQ(st["connected"]["bridge"], "bridge-a");
  EXPECT_EQ(st["connected"]["exit"], "exit-7.example");
  // The broker's reachability comes from a probe apart from the status: asked for, it is soon true.
  bool brokerOK = st["connected"]["broker_ok"] == true;
  for (int i = 0; i < 100 && !brokerOK; ++i) {
    std::this_thread::sleep_for(50ms);
    brokerOK = e2e::json(c.get("/v1/status"))["connected"]["broker_ok"] == true;
  }
  EXPECT_TRUE(brokerOK);

  bridge.dropSessions();
  EXPECT_TRUE(c.proc().waitForOutput("bridge session broke; reconnecting", 10s)) << c.proc().output();
  // The log line announces the reconnect but not its end, so the fetch is retried up to 50 times
  // with 200 ms between tries.
  bool resumed = false;
  for (int i = 0; i < 50 && !resumed; ++i) {
    resumed = e2e::viaSocks(c, "http://www.example.com/two").output == "exit reached /two";
    if (!resumed) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(resumed) << c.proc().output();
  // One session from the connect and one from the reconnect; a third would mean a needless extra
  // attempt.
  EXPECT_EQ(bridge.sessionsAccepted(), 2u);

  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["connected"], false);
  auto after = e2e::viaSocks(c, "http://www.example.com/three");
  EXPECT_NE(after.exit, 0);  // no session: the proxy refuses
}
