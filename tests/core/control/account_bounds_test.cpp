// What one answer of the account service may cost the client, in-process against the stand-in
// gone bad: nesting, list lengths, flag sizes and redirects.
#include <gtest/gtest.h>

#include "core/account/client.h"
#include "core/account/nodes.h"
#include "tests/core/control/account_fixture.h"
#include "tests/support/hostile_replies.h"

using controltest::SignedInAccount;

namespace {

std::string msgOf(const wire::Json& r) { return r.value("msg", std::string()); }

}  // namespace

TEST(AcctBounds, NestingPastTheLimitIsABadBackendResponse) {
  SignedInAccount a;
  struct Case {
    size_t depth;
    bool ok;
  } cases[] = {{500, true}, {wire::kMaxDepth + 1, false}, {60000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    a.svc.setFault("user/info", testsupport::nestedDataReply(c.depth));
    auto r = a.get("/v1/acct/me");
    EXPECT_EQ(r["ok"], c.ok) << msgOf(r);
    if (!c.ok) {
      EXPECT_EQ(msgOf(r).rfind("无法连接账号服务: bad backend response: \"{\\\"code\\\":200", 0), 0u) << msgOf(r);
      EXPECT_NE(msgOf(r).find("(json: nesting deeper than 512 levels)"), std::string::npos) << msgOf(r);
    }
  }
  // Not a sign-out: the session stays, and the node list held stays too.
  EXPECT_FALSE(a.token().empty());
  a.svc.setFault("node", testsupport::nestedDataReply(60000));
  EXPECT_EQ(a.get("/v1/acct/nodes")["ok"], false);
  a.h->ctl().loadStartupAccountNodes();
  EXPECT_EQ(a.log.with("account nodes: startup refresh failed: 无法连接账号服务: bad backend response: ").size(), 1u);
}

TEST(AcctBounds, NodeListsAreCutToTheLimitWithOneLine) {
  SignedInAccount a;
  a.svc.setFault("node", testsupport::manyNodesReply(100000));
  auto r = a.get("/v1/acct/nodes");
  ASSERT_EQ(r["ok"], true) << msgOf(r);
  EXPECT_EQ(r["data"]["nodes"].size(), core::kMaxAcctNodes);
  EXPECT_EQ(r["data"]["countries"][0]["nodes"].size(), core::kMaxAcctNodes);
  EXPECT_EQ(a.h->ctl().accountNodes().list()->size(), core::kMaxAcctNodes);
  EXPECT_EQ(a.log.with("account service: GET node?platform=mac: 95000 list entries over 5000 dropped").size(), 1u);

  // Countries share the node limit: two of 3,000 nodes each keep 5,000 between them.
  a.svc.setFault("node", testsupport::jsonReply([] {
                   std::string nodes = R"({"id":1})";
                   for (int i = 1; i < 3000; ++i) nodes += R"(,{"id":1})";
                   return R"({"code":200,"msg":"ok","data":[{"code":"A","nodes":[)" + nodes +
                          R"(]},{"code":"B","nodes":[)" + nodes + "]}]}";
                 }()));
  auto two = a.get("/v1/acct/nodes");
  ASSERT_EQ(two["ok"], true) << msgOf(two);
  EXPECT_EQ(two["data"]["nodes"].size(), core::kMaxAcctNodes);
  EXPECT_EQ(two["data"]["countries"][1]["nodes"].size(), 2000u);
  EXPECT_EQ(
      a.log.with("account nodes: list cut to 2 countries and 5000 nodes (0 countries and 1000 nodes dropped)").size(),
      1u);
}

// Every node carries its country's flag, so flags are bounded one by one and in all: a large
// flag is dropped (the page draws a badge), and past the total the later nodes go without.
TEST(AcctBounds, FlagsAreBoundedOneByOneAndInAll) {
  SignedInAccount a;
  a.svc.setFault("node", testsupport::manyNodesReply(3, core::kMaxFlagBytes + 1));
  auto big = a.get("/v1/acct/nodes");
  ASSERT_EQ(big["ok"], true) << msgOf(big);
  EXPECT_EQ(big["data"]["countries"][0]["flag_svg"], "");
  for (const auto& n : big["data"]["nodes"]) EXPECT_EQ(n["extra"]["flag_svg"], "");
  EXPECT_EQ(a.log.with("account nodes: 1 country flags over 65536 bytes dropped").size(), 1u);

  a.svc.setFault("node", testsupport::manyNodesReply(3000, 1024));
  auto many = a.get("/v1/acct/nodes");
  ASSERT_EQ(many["ok"], true) << msgOf(many);
  EXPECT_EQ(many["data"]["countries"][0]["flag_svg"].get<std::string>().size(), 1024u);
  size_t flagged = 0;
  for (const auto& n : many["data"]["nodes"]) flagged += n["extra"]["flag_svg"] != "";
  EXPECT_EQ(flagged, core::kMaxNodeFlagBytes / 1024);
  EXPECT_EQ(a.log.with("account nodes: 952 nodes listed without their country's flag (too large)").size(), 1u);
}

TEST(AcctBounds, EveryListOfAReplyIsCut) {
  SignedInAccount a;
  struct Case {
    const char* service;
    const char* local;
  } cases[] = {{"user/tickets", "/v1/acct/tickets"},
               {"article/list", "/v1/acct/articles"},
               {"user/records/orders", "/v1/acct/records?kind=orders"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    a.svc.setFault(c.service, testsupport::longListReply(6000));
    auto r = a.get(c.local);
    ASSERT_EQ(r["ok"], true) << msgOf(r);
    EXPECT_EQ(r["data"].size(), core::kMaxAcctListEntries);
  }
  a.svc.setFault("user/orders", testsupport::longListReply(6000));
  auto orders = a.get("/v1/acct/orders");
  ASSERT_EQ(orders["ok"], true) << msgOf(orders);
  EXPECT_EQ(orders["data"]["orders"].size(), core::kMaxAcctListEntries);
  EXPECT_EQ(a.log.with("account service: GET user/orders: 1000 list entries over 5000 dropped").size(), 1u);
}

// The service's answers are envelopes: a redirect is a bad backend response, never followed
// (one followed could take the token anywhere, the client's own control port included).
TEST(AcctBounds, RedirectsAreNotFollowed) {
  SignedInAccount a;
  a.svc.setFault("user/info", testsupport::redirectReply(a.svc.apiURL() + "/auth_config", 302));
  auto r = a.get("/v1/acct/me");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(msgOf(r),
            "无法连接账号服务: bad backend response: \"{\\\"code\\\":200,\\\"msg\\\":\\\"ok\\\",\\\"data\\\":{}}\" "
            "(redirect to \"" +
                a.svc.apiURL() + "/auth_config\" not followed)");
  EXPECT_EQ(a.svc.calls("auth_config"), 0);
  EXPECT_FALSE(a.token().empty());
}
