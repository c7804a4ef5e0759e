// A node backed by a real VMess server (v2ray): select it, connect, carry traffic, disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/core/control/e2e.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/v2ray_server.h"

using namespace std::chrono_literals;

namespace {

// Gives each node test a sink that answers as every website, a VMess server that redirects all its
// connections to that sink, and a broker that lists the server as node "n1". The member order
// matters: the VMess server needs the sink's port when it is built, and the flag must exist before
// and outlive the sink whose handler reads it.
struct NodeSetup {
  NodeSetup()
      : sink([this](const testsupport::HttpRequest& r) {
          // The path "/" plays the what-is-my-IP service. Any other request is echoed as Host
          // followed by target, query included, so a test can tell which name and URL arrived.
          if (r.path == "/") {
            auto reply = testsupport::jsonReply(R"({"ip":"198.51.100.23","city":"x"})");
            if (silentIPService) reply.delay = 120s;  // takes the request and never answers in time
            return reply;
          }
          return testsupport::textReply(200, "sink saw " + r.headers.at("host") + r.target);
        }),
        v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())}) {
    // The uid and secret must match those in clientOptions().
    broker.addUser(7, "s7");
    broker.setNodes({v2ray.aeadNode("n1", "Test node")});
  }
  testsupport::ClientOptions clientOptions() const {
    testsupport::ClientOptions o;
    o.brokerURL = broker.url();
    // A fragment of JSON members without the enclosing braces.
    o.extraConfig = R"("uid":7,"secret":"s7")";
    // The node's server sends every connection to the sink, so these names need not resolve.
    o.env = {{"DORVINET_IPINFO_HOST", "whatismyip.example"}};
    return o;
  }
  std::atomic<bool> silentIPService{false};
  testsupport::HttpServer sink;
  testsupport::V2RayServer v2ray;
  testsupport::BrokerStandin broker;
};

}  // namespace

TEST(NodeMode, SelectConnectFetchThroughTheNodeAndDisconnect) {
  NodeSetup s;
  testsupport::ClientProcess c(s.clientOptions());

  auto nodes = e2e::json(c.get("/v1/nodes"));
  ASSERT_EQ(nodes["nodes"].size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes["selected"], "auto");

  auto sel = c.post("/v1/select_node", R"({"id":"n1"})");
  EXPECT_EQ(sel.body, "{\"ok\":true,\"selected\":\"n1\"}\n");
  auto conn = c.post("/v1/connect");
  EXPECT_EQ(conn.body, "{\"ok\":true}\n") << c.proc().output();

  // The sink is reached under this name only through the node's redirect, so the echoed host shows
  // that the node carried the request.
  auto socks = e2e::viaSocks(c, "http://www.example.com/page");
  EXPECT_EQ(socks.exit, 0) << socks.output << c.proc().output();
  EXPECT_EQ(socks.output, "sink saw www.example.com/page");
  auto http = e2e::viaHTTP(c, "http://www.example.com/abs?x=1");
  EXPECT_EQ(http.output, "sink saw www.example.com/abs?x=1");
  auto tunnel = e2e::viaHTTP(c, "http://www.example.com:8080/tunnel", true);
  // The Host header keeps a port other than 80, hence ":8080" here and none in the two fetches
  // above.
  EXPECT_EQ(tunnel.output, "sink saw www.example.com:8080/tunnel");
  EXPECT_TRUE(c.proc().waitForOutput("dialDirect ok: www.example.com:80", 5s)) << c.proc().output();

  auto st = e2e::json(c.get("/v1/status"));
  EXPECT_EQ(st["connected"]["connected"], true);
  EXPECT_EQ(st["connected"]["bridge"], "Test node");
  EXPECT_EQ(st["connected"]["exit"], "127.0.0.1");
  EXPECT_EQ(st["connected"]["broker_ok"], false);
  // At least the three fetches above; a lower bound, so further connections do no harm.
  EXPECT_GE(st["usage"]["nconns"].get<int>(), 3);
  EXPECT_GT(st["usage"]["down_bytes"].get<int>(), 0);
  EXPECT_GT(st["usage"]["up_bytes"].get<int>(), 0);

  auto ip = e2e::json(c.get("/v1/test_ip"));
  EXPECT_EQ(ip["ip"], "198.51.100.23") << ip.dump();
  // Success is the literal text "<nil>", not a JSON null.
  EXPECT_EQ(ip["rerr"], "<nil>");

  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["connected"], false);
}

// The what-is-my-IP service is outside: one that never answers ends the probe at its limit
// with the read's error, and the status keeps answering meanwhile.
TEST(NodeMode, ASilentWhatIsMyIPServiceEndsTheProbeAtItsLimit) {
  NodeSetup s;
  s.silentIPService = true;
  testsupport::ClientProcess c(s.clientOptions());
  EXPECT_EQ(c.post("/v1/select_node", R"({"id":"n1"})").status, 200);
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  // Runs on its own thread because the call blocks until the probe gives up, and the status has to
  // be asked for in the meantime.
  auto probing = std::async(std::launch::async, [&] { return e2e::json(c.get("/v1/test_ip")); });
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["connected"], true);
  auto ip = probing.get();
  // The sink holds its reply for 120 s, so this error comes from the client's own limit.
  EXPECT_EQ(ip["rerr"], "i/o timeout") << ip.dump();
  EXPECT_EQ(ip["ip"], "解析失败");
}

TEST(NodeMode, LanAndChinaGoDirectUnlessToldOtherwise) {
  NodeSetup s;
  testsupport::ClientProcess c(s.clientOptions());
  c.post("/v1/select_node", R"({"id":"n1"})");
  ASSERT_EQ(e2e::json(c.post("/v1/connect"))["ok"], true);

  // Loopback: straight to the sink, never through the node.
  auto local = e2e::viaSocks(c, "http://127.0.0.1:" + std::to_string(s.sink.port()) + "/lan");
  // The node would redirect to this same sink and give the same text, so the reply alone doesn't
  // show the route; the log checks below do.
  EXPECT_EQ(local.output, "sink saw 127.0.0.1:" + std::to_string(s.sink.port()) + "/lan");
  // A mainland-China name goes direct: it does not resolve here, so the fetch fails without
  // touching the node.
  auto china = e2e::viaSocks(c, "http://www.baidu.com/cn");
  EXPECT_NE(china.exit, 0);
  // The client logs "dialDirect ok: host:port" for a connection made through the node, so the
  // missing line means the node was not used.
  EXPECT_EQ(c.proc().output().find("dialDirect ok: 127.0.0.1"), std::string::npos);
  EXPECT_EQ(c.proc().output().find("dialDirect ok: www.baidu.com"), std::string::npos);

  // With "bypass_china" off the same name goes through the node.
  auto mode = e2e::json(c.post("/v1/set_mode", R"({"bypass_china":false})"));
  // The change applies to the live connection: the next fetch follows it without a reconnect.
  EXPECT_EQ(mode["bypass_china"], false);
  auto viaNode = e2e::viaSocks(c, "http://www.baidu.com/cn");
  EXPECT_EQ(viaNode.output, "sink saw www.baidu.com/cn");
  EXPECT_TRUE(c.proc().waitForOutput("dialDirect ok: www.baidu.com:80", 5s));
}

TEST(NodeMode, UnreachableNodeFailsTheConnect) {
  NodeSetup s;
  protocol::NodeDescriptor gone;
  gone.ID = "gone";
  gone.Protocol = "vmess";
  gone.Address = "127.0.0.1";
  gone.Port = testsupport::freePort();  // nothing listens there
  gone.UUID = s.v2ray.uuid();
  // Takes the place of the working "n1" set up by NodeSetup, before the client starts and can read
  // the list.
  s.broker.setNodes({gone});
  testsupport::ClientProcess c(s.clientOptions());
  // Selecting succeeds even for a dead node; the failure shows only at the connect.
  EXPECT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"gone"})"))["ok"], true);
  auto conn = e2e::json(c.post("/v1/connect"));
  EXPECT_EQ(conn["ok"], false);
  // rfind with position 0 tests for a prefix: the port differs from run to run and the rest of the
  // message is left open.
  EXPECT_EQ(conn["msg"].get<std::string>().rfind("节点连接失败: vmess: dial server 127.0.0.1:", 0), 0u) << conn.dump();
  EXPECT_EQ(conn["error"], conn["msg"]);
  EXPECT_TRUE(c.proc().waitForOutput("dialDirect failed: ", 5s));
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["connected"], false);
}
