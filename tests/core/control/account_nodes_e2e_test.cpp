// The account's nodes end to end through the client binary: an account at the account-service
// stand-in, its nodes (one sealed credential) on a real VMess server (v2ray), traffic by curl.
#include <gtest/gtest.h>

#include "tests/core/control/e2e.h"
#include "tests/support/account_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/v2ray_server.h"

using namespace std::chrono_literals;
using testsupport::StandinCountry;
using testsupport::StandinProduct;

namespace {

StandinProduct vmessAt(int64_t id, uint16_t port, const std::string& uuid, int64_t weight) {
  StandinProduct p;
  p.id = id;
  p.name = "node " + std::to_string(id);
  p.port = port;
  p.uuid = uuid;
  p.weight = weight;
  return p;
}

}  // namespace

TEST(AccountNodesE2E, SignInListSelectConnectAndAuto) {
  testsupport::HttpServer sink([](const testsupport::HttpRequest& r) {
    return testsupport::textReply(200, "sink saw " + r.headers.at("host") + r.target);
  });
  testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())});
  testsupport::AccountStandin svc;
  uint16_t refused = testsupport::freePort();

  auto sealed = vmessAt(1, v2ray.aeadPort(), v2ray.uuid(), 5);
  sealed.sealed = true;
  sealed.load = 30;
  auto vip = vmessAt(2, v2ray.aeadPort(), v2ray.uuid(), 0);
  vip.vipOnly = true;
  auto unreachable = vmessAt(3, refused, v2ray.uuid(), 1);  // lighter, but nobody answers
  auto loaded = vmessAt(4, v2ray.aeadPort(), v2ray.uuid(), 2);
  loaded.load = 95;
  svc.setCountries(
      {StandinCountry{2, "日本", "Japan", "JP", testsupport::standinFlag({"#bc002d"}), 2, {unreachable, loaded}},
       StandinCountry{1, "香港", "Hong Kong", "HK", testsupport::standinFlag({"#de2910"}), 1, {sealed, vip}}});

  testsupport::ClientOptions o;
  o.extraConfig = R"("api_url":")" + svc.apiURL() + "\"";
  o.env = {{"DORVINET_IPINFO_HOST", "whatismyip.example"}};  // v2ray sends it to the sink
  testsupport::ClientProcess c(o);

  // Register (signed in at once), sign in again, read the profile.
  auto reg = e2e::json(c.post("/v1/acct/register", R"({"email":"eve@example.com","password":"secret-e2e"})"));
  ASSERT_EQ(reg["data"]["auto_login"], true) << reg.dump();
  auto login = e2e::json(c.post("/v1/acct/login", R"({"email":"eve@example.com","password":"secret-e2e"})"));
  ASSERT_EQ(login["ok"], true) << login.dump();
  EXPECT_EQ(e2e::json(c.get("/v1/acct/me"))["data"]["user"]["email"], "eve@example.com");

  // The list: countries by weight, the sealed credential opened, the VIP node locked.
  auto list = e2e::json(c.get("/v1/acct/nodes"));
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["data"]["countries"][0]["code"], "HK");
  ASSERT_EQ(list["data"]["nodes"].size(), 4u);
  const auto& n1 = list["data"]["nodes"][2];
  EXPECT_EQ(n1["id"], "api-1");
  EXPECT_EQ(n1["uuid"], v2ray.uuid());
  EXPECT_NE(list["data"]["countries"][0]["nodes"][0]["uuid"], v2ray.uuid());  // sent sealed
  EXPECT_EQ(list["data"]["nodes"][3]["extra"]["lock"], "vip");
  EXPECT_FALSE(list["data"]["nodes"][3].contains("uuid"));

  // One account node: select, connect, traffic through it.
  EXPECT_EQ(c.post("/v1/select_node", R"({"id":"api-1"})").body, "{\"ok\":true,\"selected\":\"api-1\"}\n");
  EXPECT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  auto viaSocks = e2e::viaSocks(c, "http://www.example.com/page");
  EXPECT_EQ(viaSocks.output, "sink saw www.example.com/page") << c.proc().output();
  auto st = e2e::json(c.get("/v1/status"));
  EXPECT_EQ(st["connected"]["connected"], true);
  EXPECT_EQ(st["connected"]["bridge"], "node 1");
  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");

  // "auto": the reachable unlocked node that is not overloaded, over a lighter one nobody
  // answers at, a loaded one and a locked one.
  EXPECT_EQ(c.post("/v1/select_node", R"({"id":"auto"})").body, "{\"ok\":true,\"selected\":\"auto\"}\n");
  EXPECT_TRUE(c.proc().waitForOutput(
      "auto-select: chose api-1 (127.0.0.1:" + std::to_string(v2ray.aeadPort()) + ") among 3 candidates", 5s))
      << c.proc().output();
  EXPECT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  auto viaHTTP = e2e::viaHTTP(c, "http://www.example.com/auto");
  EXPECT_EQ(viaHTTP.output, "sink saw www.example.com/auto");
  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");

  // The VIP-only node answers with its lock.
  EXPECT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"api-2"})")),
            wire::Json::parse(R"({"lock":"vip","msg":"该节点仅限 VIP 会员使用，请购买VIP会员","ok":false})"));
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["connected"], false);
}

TEST(AccountNodesE2E, AStartWithASavedSessionFetchesTheNodes) {
  testsupport::AccountStandin svc;
  svc.addUser("sam@example.com", "secret-sam");
  svc.setCountries(
      {StandinCountry{1,
                      "香港",
                      "Hong Kong",
                      "HK",
                      "",
                      1,
                      {vmessAt(1, 4001, "0b6d2c1e-33aa-4f0e-9d9b-8f1e2a3b4c5d", 1), vmessAt(2, 4002, "", 1)}}});
  // A session saved by an earlier run: the API cache (its plain form is read too).
  httpc::Client http;
  httpc::Request login;
  login.method = "POST";
  login.url = svc.apiURL() + "/login";
  login.body = R"({"email":"sam@example.com","password":"secret-sam"})";
  auto res = http.perform(login);
  ASSERT_TRUE(res) << res.error().message();
  std::string token = wire::Json::parse(res->body)["data"]["token"];
  testsupport::ClientOptions o;
  o.files = {{"cache.bin", wire::dump(wire::Json{{"url", svc.url()}, {"token", token}, {"email", "sam@example.com"}})}};
  testsupport::ClientProcess c(o);
  EXPECT_TRUE(c.proc().waitForOutput("account nodes: startup refresh complete (1 nodes)", 10s)) << c.proc().output();
  EXPECT_EQ(svc.calls("node"), 1);
  EXPECT_EQ(svc.lastCall("node")->token, token);
}
