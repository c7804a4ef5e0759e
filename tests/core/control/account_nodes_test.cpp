// The account's nodes in-process against the account-service stand-in: the list and its
// mapping, sealed credentials, the lock rule, selection ("auto" and "api-...") and the re-check
// of the selection at connect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/nodes.h"
#include "core/apicache/gcm.h"
#include "core/connect/account_nodes.h"
#include "lib/base/encoding.h"
#include "tests/core/control/account_fixture.h"
#include "tests/support/ports.h"

using controltest::country;
using controltest::failure;
using controltest::product;
using controltest::kUUID;
using controltest::SignedInAccount;
using testsupport::AccountStandin;

namespace {

// Compares JSON without regard to the order of object members.
nlohmann::json unordered(const wire::Json& j) { return nlohmann::json::parse(j.dump()); }

std::string sealed(const std::string& plain, const std::string& token) {
  auto s = core::gcmSeal(plain, token);
  EXPECT_TRUE(s);
  return base::base64Encode(*s);
}

const wire::Json* nodeByID(const wire::Json& nodes, const std::string& id) {
  for (const auto& n : nodes)
    if (n["id"] == id) return &n;
  return nullptr;
}

}  // namespace

TEST(AcctNodes, MappingAndTheReplyToThePage) {
  SignedInAccount a;
  auto jp7 = product(7, 4007, kUUID);
  jp7.protocol = "VMess";
  jp7.network = "";
  jp7.tls = 2;
  jp7.weight = 3;
  jp7.overrides = {{"member_unknown_here", "kept"}};
  auto hk8 = product(8, 4008, kUUID);
  hk8.sealed = true;
  hk8.network = "ws";
  hk8.tls = 1;
  hk8.serverName = "edge.example";
  hk8.load = 40;
  a.svc.setCountries({country(2, "JP", 5, {jp7}), country(1, "HK", 1, {hk8})});

  auto r = a.get("/v1/acct/nodes");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["code"], 200);
  EXPECT_EQ(r["msg"], "ok");
  const auto& data = r["data"];
  EXPECT_EQ(data["selected"], "auto");

  // Countries sorted by weight, each as received: its products untouched, the sealed
  // credential still sealed, members the client does not know still there.
  ASSERT_EQ(data["countries"].size(), 2u);
  EXPECT_EQ(data["countries"][0]["code"], "HK");
  EXPECT_EQ(data["countries"][1]["code"], "JP");
  const auto& sentHK8 = data["countries"][0]["nodes"][0];
  EXPECT_NE(sentHK8["uuid"], kUUID);
  EXPECT_EQ(core::decryptNodeUUID(sentHK8["uuid"].get<std::string>(), a.token()).valueOr(""), kUUID);
  EXPECT_EQ(data["countries"][1]["nodes"][0]["member_unknown_here"], "kept");
  EXPECT_EQ(data["countries"][1]["nodes"][0]["tls"], 2);

  // Nodes in the order received (before the countries were sorted).
  ASSERT_EQ(data["nodes"].size(), 2u);
  EXPECT_EQ(data["nodes"][0]["id"], "api-7");
  EXPECT_EQ(data["nodes"][1]["id"], "api-8");
  wire::Json want7 = wire::Json::parse(R"({
    "id": "api-7", "name": "node 7", "protocol": "vmess", "address": "127.0.0.1", "port": 4007,
    "country": "JP", "city": "国家JP", "uuid": "0b6d2c1e-33aa-4f0e-9d9b-8f1e2a3b4c5d",
    "network": "tcp", "type": "none", "tls": false,
    "extra": {"available": true, "country_name": "国家JP", "dynamic": false, "is_vip": false,
              "load": null, "lock": "", "product_id": 7, "weight": 3}})");
  want7["extra"]["flag_svg"] = testsupport::standinFlag({"#336699"});
  want7["sig"] = wire::Json(std::vector<int>(64, 0));
  EXPECT_EQ(unordered(data["nodes"][0]), unordered(want7));
  const auto& n8 = data["nodes"][1];
  EXPECT_EQ(n8["uuid"], kUUID);  // opened with the sign-in token
  EXPECT_EQ(n8["network"], "ws");
  EXPECT_EQ(n8["tls"], true);
  EXPECT_EQ(n8["sni"], "edge.example");
  EXPECT_EQ(n8["extra"]["load"], 40);

  // The list is kept for selection.
  EXPECT_EQ(a.h->ctl().accountNodes().list()->size(), 2u);
  EXPECT_EQ(a.svc.lastCall("node")->query.at("platform"), "mac");
  EXPECT_EQ(a.svc.lastCall("node")->token, a.token());
}

TEST(AcctNodes, CredentialsThatDoNotOpenLockTheNodeAndStayOutOfTheLog) {
  SignedInAccount a;
  std::string forOther = sealed(kUUID, "someone-elses-token");
  auto wrongToken = product(21, 4021);
  wrongToken.overrides = {{"uuid", forOther}};
  auto notBase64 = product(22, 4022);
  notBase64.overrides = {{"uuid", "not base64 at all!"}};
  auto tooShort = product(23, 4023);
  tooShort.overrides = {{"uuid", "AAAAAAAA"}};
  auto good = product(24, 4024, kUUID);
  good.sealed = true;
  a.svc.setCountries({country(1, "HK", 1, {wrongToken, notBase64, tooShort, good})});

  auto r = a.get("/v1/acct/nodes");
  ASSERT_EQ(r["ok"], true) << r.dump();
  for (const char* id : {"api-21", "api-22", "api-23"}) {
    const auto* n = nodeByID(r["data"]["nodes"], id);
    ASSERT_TRUE(n) << id;
    EXPECT_FALSE(n->contains("uuid")) << id;
  }
  EXPECT_EQ((*nodeByID(r["data"]["nodes"], "api-24"))["uuid"], kUUID);

  // One line per fetch, however many credentials failed: the first one's cause and the count.
  EXPECT_EQ(a.log
                .with("account nodes: node 21: node uuid: cipher: message authentication failed (and 2 more nodes "
                      "whose credential could not be opened)")
                .size(),
            1u);
  EXPECT_EQ(a.log.with("account nodes: node ").size(), 1u);
  for (const auto& line : a.log.lines()) {
    for (const std::string& secret : {forOther, std::string(kUUID), a.token()})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Without a credential (and neither dynamic nor VIP-only) such a node is locked.
  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"api-21"})"),
            wire::Json::parse(R"({"lock":"","msg":"您已经没有时长，请购买VIP会员","ok":false})"));
}

TEST(AcctNodes, LockRule) {
  auto node = [](const std::string& protocol, const std::string& uuid, wire::Json extra) {
    protocol::NodeDescriptor n;
    n.Protocol = protocol;
    n.UUID = uuid;
    for (auto it = extra.begin(); it != extra.end(); ++it) n.Extra[it.key()] = it.value();
    return n;
  };
  const std::string none, vip = core::kVIPOnly, noTime = core::kNoTime;
  struct Case {
    const char* what;
    protocol::NodeDescriptor n;
    std::string want;
  } cases[] = {
      {"credential", node("vmess", kUUID, {}), none},
      {"credential beats a VIP lock", node("VMESS", kUUID, {{"lock", "vip"}, {"is_vip", true}}), none},
      {"dynamic and available", node("vmess", "", {{"available", true}, {"dynamic", true}}), none},
      {"dynamic, not available", node("vmess", "", {{"available", false}, {"dynamic", true}}), noTime},
      {"numbers are not booleans", node("vmess", "", {{"available", 1}, {"dynamic", 1}}), noTime},
      {"VIP lock", node("vmess", "", {{"lock", "vip"}}), vip},
      {"lock of another case", node("vmess", "", {{"lock", "VIP"}}), noTime},
      {"VIP flag", node("vmess", "", {{"is_vip", true}}), vip},
      {"nothing", node("vmess", "", {}), noTime},
      {"not vmess, with credential", node("trojan", kUUID, {}), noTime},
      {"not vmess, dynamic", node("trojan", "", {{"available", true}, {"dynamic", true}}), noTime},
      {"not vmess, VIP", node("trojan", "", {{"is_vip", true}}), vip},
  };
  for (const auto& c : cases) EXPECT_EQ(core::nodeLockMsg(c.n), c.want) << c.what;

  core::AccountNodes kept;
  std::vector<protocol::NodeDescriptor> list;
  for (const auto& c : cases) {
    list.push_back(c.n);
    list.back().ID = c.what;
  }
  kept.replace(list);
  std::vector<std::string> usable;
  for (const auto& n : core::usableAcctNodes(kept)) usable.push_back(n.ID);
  EXPECT_EQ(usable, (std::vector<std::string>{"credential", "credential beats a VIP lock", "dynamic and available"}));
}

TEST(AcctNodes, FailuresKeepTheListHeld) {
  SignedInAccount a;
  a.svc.setCountries({country(1, "HK", 1, {product(1, 4001, kUUID)})});
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);

  // A refusal without a message answers success with nothing to show.
  a.svc.setFault("node", AccountStandin::envelope(500, ""));
  EXPECT_EQ(a.get("/v1/acct/nodes"),
            wire::Json::parse(
                R"({"code":200,"data":{"countries":null,"nodes":null,"selected":"auto"},"msg":"ok","ok":true})"));
  a.svc.setFault("node", AccountStandin::envelope(500, "维护中"));
  EXPECT_EQ(a.get("/v1/acct/nodes"), failure("维护中"));
  a.svc.setFault("node", testsupport::textReply(502, "<html>bad gateway</html>"));
  EXPECT_EQ(a.get("/v1/acct/nodes")["msg"].get<std::string>().rfind("无法连接账号服务: bad backend response: ", 0), 0u);
  ASSERT_EQ(a.h->ctl().accountNodes().list()->size(), 1u);

  // The sign-in is no longer valid: the session goes, the list stays.
  a.svc.setFault("node", std::nullopt);
  a.svc.signInElsewhere(controltest::kEmail);
  EXPECT_EQ(a.get("/v1/acct/nodes"), failure("登录已过期，请重新登录"));
  EXPECT_TRUE(a.cfg().APIToken.empty());
  EXPECT_TRUE(a.cfg().APIEmail.empty());
  EXPECT_EQ(a.h->ctl().accountNodes().list()->size(), 1u);
  EXPECT_EQ(a.get("/v1/acct/nodes"), failure("未登录"));
  EXPECT_EQ(a.svc.calls("node"), 5);  // nothing asked without a token
}

TEST(AcctNodes, StartupRefreshLogsItsOutcome) {
  SignedInAccount a;
  auto locked = product(2, 4002);
  locked.vipOnly = true;
  a.svc.setCountries({country(1, "HK", 1, {product(1, 4001, kUUID), locked})});
  a.h->ctl().loadStartupAccountNodes();
  EXPECT_EQ(a.log.with("account nodes: startup refresh complete (1 nodes)").size(), 1u);
  EXPECT_EQ(a.h->ctl().accountNodes().list()->size(), 2u);
  a.svc.setFault("node", AccountStandin::envelope(500, "维护中"));
  a.h->ctl().loadStartupAccountNodes();
  EXPECT_EQ(a.log.with("account nodes: startup refresh failed: 维护中").size(), 1u);
  // Signed out: nothing is asked, nothing logged.
  a.post("/v1/acct/logout");
  int calls = a.svc.calls("node");
  size_t lines = a.log.with("account nodes: startup").size();
  a.h->ctl().loadStartupAccountNodes();
  EXPECT_EQ(a.svc.calls("node"), calls);
  EXPECT_EQ(a.log.with("account nodes: startup").size(), lines);
}

TEST(SelectNode, AccountNodesByIDAndTheirLocks) {
  SignedInAccount a;
  auto vipOnly = product(2, 4002, kUUID);
  vipOnly.vipOnly = true;
  auto dynamic = product(3, 4003, kUUID);
  dynamic.dynamic = true;
  auto other = product(4, 4004, kUUID);
  other.protocol = "trojan";
  a.svc.setCountries({country(1, "HK", 1, {product(1, 4001, kUUID), vipOnly, dynamic, other})});
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);

  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"api-2"})"),
            wire::Json::parse(R"({"lock":"vip","msg":"该节点仅限 VIP 会员使用，请购买VIP会员","ok":false})"));
  EXPECT_EQ(a.cfg().SelectedNode, "auto");
  // A dynamic node gets its credential at connect; a node of another protocol is not checked here.
  for (const char* id : {"api-1", "api-3", "api-4"}) {
    EXPECT_EQ(a.post("/v1/select_node", std::string(R"({"id":")") + id + "\"}"),
              wire::Json({{"ok", true}, {"selected", id}}));
    EXPECT_EQ(a.cfg().SelectedNode, id);
    EXPECT_EQ(a.cfg().DirectNode.ID, id);
  }
  EXPECT_EQ(a.h->file()["selected_node"], "api-4");
  EXPECT_EQ(a.h->ctl().engine().directNodeInfo().ID, "api-4");
  // ... but it never passes the re-check at connect.
  EXPECT_EQ(a.post("/v1/connect")["msg"], core::kNoTime);

  // The VIP member gets the credential, and the node.
  a.svc.addUser("vip@example.com", "secret-v").isVIP = 1;
  ASSERT_EQ(a.post("/v1/acct/login", R"({"email":"vip@example.com","password":"secret-v"})")["ok"], true);
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);
  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"api-2"})")["ok"], true);
}

TEST(SelectNode, AutoFetchesFirstAndPicksTheReachableUnlockedNode) {
  SignedInAccount a;
  testsupport::PortHolder reachable, lockedButReachable;
  uint16_t refused = testsupport::freePort();
  auto best = product(1, reachable.port(), kUUID);
  best.weight = 9;
  auto lighter = product(2, refused, kUUID);  // lighter, but nobody answers
  lighter.weight = 1;
  auto vip = product(3, lockedButReachable.port(), kUUID);
  vip.vipOnly = true;
  vip.weight = 0;
  a.svc.setCountries({country(1, "HK", 1, {best, lighter, vip})});

  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"auto"})"), wire::Json({{"ok", true}, {"selected", "auto"}}));
  EXPECT_EQ(a.svc.calls("node"), 1);  // fetched first
  EXPECT_EQ(a.cfg().SelectedNode, "auto");
  EXPECT_EQ(a.cfg().DirectNode.ID, "api-1");
  EXPECT_EQ(
      a.log.with("auto-select: chose api-1 (127.0.0.1:" + std::to_string(reachable.port()) + ") among 2 candidates")
          .size(),
      1u);

  // The service is down: the list held is used.
  a.svc.setFault("node", testsupport::textReply(503, "down"));
  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"auto"})")["ok"], true);
  EXPECT_EQ(a.cfg().DirectNode.ID, "api-1");

  // Nothing usable: the "no time" answer, the selection unchanged.
  a.svc.setFault("node", std::nullopt);
  a.svc.updateProduct(1, [](testsupport::StandinProduct& p) { p.uuid.clear(); });
  a.svc.updateProduct(2, [](testsupport::StandinProduct& p) { p.uuid.clear(); });
  a.post("/v1/select_node", R"({"id":""})");
  EXPECT_EQ(a.post("/v1/select_node", R"({"id":"auto"})"),
            wire::Json::parse(R"({"msg":"您已经没有时长，请购买VIP会员","ok":false})"));
  EXPECT_EQ(a.cfg().SelectedNode, "");
}

TEST(Recheck, TheSelectionIsCheckedAgainstAFreshList) {
  SignedInAccount a;
  uint16_t refused = testsupport::freePort();
  a.svc.setCountries({country(1, "HK", 1, {product(1, refused, kUUID), product(2, refused, kUUID)})});
  ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);
  ASSERT_EQ(a.post("/v1/select_node", R"({"id":"api-1"})")["ok"], true);
  int fetches = a.svc.calls("node");

  // The service cannot be reached: the node chosen earlier is tried (and here fails its probe).
  a.svc.setFault("node", testsupport::textReply(502, "<html>"));
  auto r = a.post("/v1/connect");
  EXPECT_EQ(r["msg"].get<std::string>().rfind("节点连接失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(a.svc.calls("node"), fetches + 1);

  // The node left the list.
  a.svc.setFault("node", std::nullopt);
  a.svc.setCountries({country(1, "HK", 1, {product(2, refused, kUUID)})});
  EXPECT_EQ(a.post("/v1/connect")["msg"], "节点已下线，请重新选择节点");

  // It lost its credential.
  a.svc.setCountries({country(1, "HK", 1, {product(1, refused)})});
  EXPECT_EQ(a.post("/v1/connect")["msg"], core::kNoTime);

  // The sign-in is no longer valid.
  a.svc.signInElsewhere(controltest::kEmail);
  EXPECT_EQ(a.post("/v1/connect")["msg"], "登录已过期，请重新登录");
  EXPECT_TRUE(a.cfg().APIToken.empty());
  // Signed out: no fetch at all.
  fetches = a.svc.calls("node");
  EXPECT_EQ(a.post("/v1/connect")["msg"], "登录已过期，请重新登录");
  EXPECT_EQ(a.svc.calls("node"), fetches);
  EXPECT_FALSE(a.h->ctl().connection().running());
}

TEST(Recheck, AutoIsChosenAgainAtEveryConnect) {
  SignedInAccount a;
  testsupport::PortHolder reachable;
  uint16_t refused = testsupport::freePort();
  a.svc.setCountries({country(1, "HK", 1, {product(1, reachable.port(), kUUID), product(2, refused, kUUID)})});
  ASSERT_EQ(a.post("/v1/select_node", R"({"id":"auto"})")["ok"], true);
  ASSERT_EQ(a.cfg().DirectNode.ID, "api-1");

  // The first node goes away: the connect's own choice is the second (whose probe through it
  // then fails: nobody answers there).
  a.svc.setCountries({country(1, "HK", 1, {product(2, refused, kUUID)})});
  auto r = a.post("/v1/connect");
  EXPECT_EQ(r["msg"].get<std::string>().rfind("节点连接失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(a.cfg().DirectNode.ID, "api-2");
  EXPECT_EQ(a.h->ctl().engine().directNodeInfo().ID, "api-2");

  a.svc.setCountries({country(1, "HK", 1, {product(2, refused)})});
  EXPECT_EQ(a.post("/v1/connect")["msg"], core::kNoTime);
}

TEST(Recheck, ANodeChosenBeforeARestartIsNeverSwappedForTheRelayNetwork) {
  // A client started with an account node selected: the node in use is not kept in the
  // configuration file, so nothing of it is in place yet.
  SignedInAccount a([](core::Config& c) { c.SelectedNode = "api-1"; });
  ASSERT_TRUE(a.cfg().DirectNode.Address.empty());
  uint16_t refused = testsupport::freePort();
  auto dynamic = product(2, refused);
  dynamic.dynamic = true;
  a.svc.setCountries({country(1, "HK", 1, {product(1, refused, kUUID), dynamic})});
  const auto unreachable = [&](const wire::Json& r) {
    return r["ok"] == false && r["msg"].get<std::string>().rfind("无法连接账号服务: ", 0) == 0;
  };

  // The service cannot be reached and the client holds nothing of the node: the connect fails
  // with the service's message, and nothing runs (no relay network in its place).
  a.svc.setFault("node", testsupport::textReply(502, "<html>"));
  auto r = a.post("/v1/connect");
  EXPECT_TRUE(unreachable(r)) << r.dump();
  EXPECT_FALSE(a.h->ctl().connection().running());
  EXPECT_FALSE(a.h->ctl().engine().isDirect());
  // "auto" likewise.
  a.h->ctl().config().change([](core::Config& c) { c.SelectedNode = "auto"; });
  r = a.post("/v1/connect");
  EXPECT_TRUE(unreachable(r)) << r.dump();
  EXPECT_FALSE(a.h->ctl().connection().running());

  // A fetch of this run left the node's details: the chosen node is tried from them (its probe
  // fails here: nobody answers there).
  for (const char* selected : {"api-1", "auto"}) {
    a.h->ctl().config().change([&](core::Config& c) {
      c.SelectedNode = selected;
      c.DirectNode = {};
    });
    a.h->ctl().config().push();
    a.svc.setFault("node", std::nullopt);
    ASSERT_EQ(a.get("/v1/acct/nodes")["ok"], true);
    a.svc.setFault("node", testsupport::textReply(502, "<html>"));
    r = a.post("/v1/connect");
    EXPECT_EQ(r["msg"].get<std::string>().rfind("节点连接失败: ", 0), 0u) << selected << ": " << r.dump();
    EXPECT_EQ(a.cfg().DirectNode.ID, "api-1") << selected;
  }

  // A dynamic node's credential comes from the service: without it, its message.
  a.h->ctl().config().change([](core::Config& c) {
    c.SelectedNode = "api-2";
    c.DirectNode = {};
  });
  a.h->ctl().config().push();
  r = a.post("/v1/connect");
  EXPECT_TRUE(unreachable(r)) << r.dump();
  EXPECT_EQ(a.svc.calls("nodes/connect"), 0);
  EXPECT_FALSE(a.h->ctl().connection().running());
}
