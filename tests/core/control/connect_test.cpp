// Connecting and disconnecting in-process: a relay connect answers when its attempt ends,
// parallel connects share one run without holding request threads, a disconnect cuts a
// waiting connect short, and the status names the node in use.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/control/harness.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"

using namespace std::chrono_literals;
using controltest::Harness;

namespace {

// A broker whose authentication answers (with a refusal) only after `delay`.
testsupport::HttpReply slowBroker(const testsupport::HttpRequest& req, std::chrono::milliseconds delay) {
  if (req.body.find("\"v1.authenticate\"") == std::string::npos) return testsupport::textReply(404, "");
  auto rep = testsupport::jsonReply(R"({"error":"not today","id":1})");
  rep.delay = delay;
  return rep;
}

void relayConfig(core::Config& c, const std::string& brokerURL) {
  c.BrokerURL = brokerURL;
  c.UID = 7;
  c.Secret = "s7";
  c.SelectedNode = "";
}

}  // namespace

TEST(Connect, RelayConnectAnswersOnceItsAttemptEnds) {
  // Nothing listens at the broker's address: the attempt fails at once, and so the answer
  // comes at once instead of after the longest wait.
  Harness h([](core::Config& c) { relayConfig(c, "http://127.0.0.1:9"); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.post("/v1/connect").body, "{\"ok\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(h.post("/v1/disconnect").body, "{\"ok\":true}\n");
}

TEST(Connect, ParallelConnectsShareOneRunAndHoldNoRequestThread) {
  testsupport::HttpServer broker([](const testsupport::HttpRequest& r) { return slowBroker(r, 3s); });
  Harness h([&](core::Config& c) { relayConfig(c, broker.url()); });

  // More connects than the control pool has threads.
  std::vector<std::future<std::string>> connects;
  for (int i = 0; i < 12; ++i)
    connects.push_back(std::async(std::launch::async, [&] { return h.post("/v1/connect").body; }));
  std::this_thread::sleep_for(300ms);
  // The page keeps being answered while they wait.
  auto status = h.get("/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(connects.front().wait_for(0s), std::future_status::timeout) << "the connect did not wait";
  for (auto& f : connects) EXPECT_EQ(f.get(), "{\"ok\":true}\n");
  h.post("/v1/disconnect");
  EXPECT_GE(broker.requestCount(), 1u);
}

TEST(Connect, DisconnectCutsAWaitingConnectShort) {
  testsupport::HttpServer broker([](const testsupport::HttpRequest& r) { return slowBroker(r, 10s); });
  Harness h([&](core::Config& c) { relayConfig(c, broker.url()); });
  auto connect = std::async(std::launch::async, [&] { return h.post("/v1/connect").body; });
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.post("/v1/disconnect").body, "{\"ok\":true}\n");
  EXPECT_EQ(connect.get(), "{\"error\":\"连接已取消\",\"msg\":\"连接已取消\",\"ok\":false}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(h.ctl().connection().running());
}

TEST(Connect, StatusNamesTheNodeInUseEvenWithRelayRoutesHeld) {
  testsupport::BridgeStandin bridge;
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s7");
  broker.grantOneBridge("exit-7.example", "bridge-a", bridge.addr());
  protocol::NodeDescriptor node;
  node.ID = "n1";
  node.Name = "Tokyo 1";
  node.Protocol = "vmess";
  node.Address = "127.0.0.1";
  node.Port = 1;
  node.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  broker.setNodes({node});
  Harness h([&](core::Config& c) { relayConfig(c, broker.url()); });

  EXPECT_EQ(h.post("/v1/connect").body, "{\"ok\":true}\n");
  auto relay = Harness::json(h.get("/v1/status"))["connected"];
  EXPECT_EQ(relay["bridge"], "bridge-a");
  EXPECT_EQ(relay["exit"], "exit-7.example");
  h.post("/v1/disconnect");

  EXPECT_EQ(h.post("/v1/select_node", R"({"id":"n1"})").body, "{\"ok\":true,\"selected\":\"n1\"}\n");
  auto st = Harness::json(h.get("/v1/status"))["connected"];
  EXPECT_EQ(st["bridge"], "Tokyo 1");
  EXPECT_EQ(st["exit"], "127.0.0.1");
}
