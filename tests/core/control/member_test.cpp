// The member endpoints in-process against the account-service stand-in: invitations, the daily
// check-in, withdrawals, paged records, articles and tickets, with the checks made before
// anything is sent.
#include <gtest/gtest.h>

#include "core/control/member_routes.h"
#include "lib/base/query.h"
#include "tests/core/control/account_fixture.h"

using controltest::failure;
using controltest::kEmail;
using controltest::SignedInAccount;
using controltest::success;

namespace {

const char* kWallet = "TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE";  // 34 characters, Base58

}  // namespace

TEST(Member, InvitationAndCheckIn) {
  SignedInAccount a;
  a.svc.addUser("bob@example.com", "pw-bob-1");
  EXPECT_EQ(a.get("/v1/acct/invite")["data"]["code"], a.svc.inviteCodeOf(kEmail));

  EXPECT_EQ(a.post("/v1/acct/bind_invite", R"({"code":"   "})"), failure("请输入邀请码", "code"));
  EXPECT_EQ(a.svc.calls("user/bind_invite"), 0);
  // The blanks around the code are cut off before it is sent, as the recorded body shows.
  auto bound = a.post("/v1/acct/bind_invite", R"({"code":" )" + a.svc.inviteCodeOf("bob@example.com") + " \"}");
  ASSERT_EQ(bound["ok"], true) << bound.dump();
  EXPECT_EQ(a.svc.lastCall("user/bind_invite")->body, (wire::Json{{"code", a.svc.inviteCodeOf("bob@example.com")}}));
  EXPECT_EQ(bound["data"]["bonus_days"], 1);
  EXPECT_EQ(a.svc.user(kEmail)->inviteBound, 1);
  // The service's refusal names its field.
  EXPECT_EQ(a.post("/v1/acct/bind_invite", R"({"code":"INV1"})"), failure("已绑定过邀请码", "code"));

  auto first = a.post("/v1/acct/checkin");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["data"], (wire::Json{{"expire_time", a.svc.user(kEmail)->expireTime}}));
  EXPECT_EQ(a.post("/v1/acct/checkin"), failure("今日已签到，明天再来"));
  // An empty expiry from the service turns into null data, not into an object with an empty
  // string.
  a.svc.setFault("user/checkin", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"expire_time":""}})"));
  EXPECT_EQ(a.post("/v1/acct/checkin"), success(nullptr));

  // Signed in elsewhere: the check-in ends the session here too.
  a.svc.setFault("user/checkin", std::nullopt);
  // The fault above has to be cleared first, or its fixed reply would hide the ended session.
  a.svc.signInElsewhere(kEmail);
  EXPECT_EQ(a.post("/v1/acct/checkin"), failure("登录已过期，请重新登录"));
  EXPECT_TRUE(a.token().empty());
  // The failed check-in dropped the token, so from here the answer is "not signed in" and no
  // longer "expired".
  for (const char* path : {"/v1/acct/invite", "/v1/acct/bind_invite", "/v1/acct/checkin"})
    EXPECT_EQ(a.post(path, R"({"code":"INV1"})"), failure("未登录")) << path;
}

TEST(Member, WithdrawalsCheckTheirInputBeforeTheSignIn) {
  SignedInAccount a;
  // The sums below start from 50.00: taking out 12.5 leaves 37.50.
  a.svc.updateUser(kEmail, [](testsupport::StandinUser& u) { u.balance = "50.00"; });
  std::string wallet = kWallet;
  std::string addressMsg = "请填写正确的 TRC20 地址（T 开头，34 位）";
  for (const std::string& bad : {wallet.substr(0, 33), wallet + "z", "A" + wallet.substr(1), wallet.substr(0, 33) + "0",
                                 wallet.substr(0, 33) + "O", wallet.substr(0, 33) + "I", wallet.substr(0, 33) + "l",
                                 std::string()}) {
    EXPECT_EQ(a.post("/v1/acct/withdraw_address", wire::dump(wire::Json{{"address", bad}, {"password", "x"}})),
              failure(addressMsg, "address"))
        << bad;
  }
  EXPECT_EQ(a.post("/v1/acct/withdraw_address", wire::dump(wire::Json{{"address", wallet}, {"password", ""}})),
            failure("请输入登录密码", "password"));
  EXPECT_EQ(a.post("/v1/acct/withdraw_apply", R"({"amount":" \t "})"), failure("请输入提现金额", "amount"));
  EXPECT_EQ(a.svc.calls("user/withdraw/address") + a.svc.calls("user/withdraw/apply"), 0);

  // Sent trimmed (the password as it is); the service's refusal names its field.
  EXPECT_EQ(a.post("/v1/acct/withdraw_address", wire::dump(wire::Json{{"address", "  " + wallet + "\n"}, {"password", " nope"}})),
            failure("登录密码错误", "password"));
  // Comparing the text shows that the address lost its blanks and line break while the password
  // kept its leading space.
  EXPECT_EQ(wire::dump(a.svc.lastCall("user/withdraw/address")->body),
            R"({"address":")" + wallet + R"(","password":" nope"})");
  EXPECT_EQ(a.post("/v1/acct/withdraw_address",
                   wire::dump(wire::Json{{"address", wallet}, {"password", controltest::kPassword}}))["ok"],
            true);
  EXPECT_EQ(a.get("/v1/acct/withdraw")["data"]["address"], wallet);

  // Any amount text goes to the service as it is: it, not the client, knows what an amount is.
  EXPECT_EQ(a.post("/v1/acct/withdraw_apply", R"({"amount":"abc"})"), failure("提现金额格式不正确", "amount"));
  EXPECT_EQ(a.svc.lastCall("user/withdraw/apply")->body, (wire::Json{{"amount", "abc"}}));
  EXPECT_EQ(a.post("/v1/acct/withdraw_apply", R"({"amount":" 12.5 "})"), success({{"balance", "37.50"}}));
  auto history = a.get("/v1/acct/records?kind=withdraw");
  ASSERT_EQ(history["data"]["list"].size(), 1u) << history.dump();
  EXPECT_EQ(history["data"]["list"][0]["amount"], "12.50");
  EXPECT_EQ(a.get("/v1/acct/balance_log")["data"]["list"][0]["balance"], "37.50");

  // Signed out: the input checks still come first.
  a.post("/v1/acct/logout");
  // "T1" is refused for its form though nobody is signed in; the sign-in is looked at once the
  // input passes, as the next request shows.
  EXPECT_EQ(a.post("/v1/acct/withdraw_address", R"({"address":"T1","password":"x"})"), failure(addressMsg, "address"));
  EXPECT_EQ(a.post("/v1/acct/withdraw_address", wire::dump(wire::Json{{"address", wallet}, {"password", "x"}})),
            failure("未登录"));
  EXPECT_EQ(a.post("/v1/acct/withdraw_apply", R"({"amount":""})"), failure("请输入提现金额", "amount"));
  EXPECT_EQ(a.post("/v1/acct/withdraw_apply", R"({"amount":"1"})"), failure("未登录"));
  EXPECT_EQ(a.get("/v1/acct/withdraw"), failure("未登录"));
}

TEST(Member, RecordsPageThroughEachKind) {
  SignedInAccount a;
  for (int i = 1; i <= 12; ++i)
    a.svc.addRecord(kEmail, "invitees", wire::Json{{"name", "friend" + std::to_string(i)}, {"reward", "1.00"}});
  a.svc.addRecord(kEmail, "rewards", wire::Json{{"amount", "3.00"}});
  struct Case {
    std::string target;
    std::map<std::string, std::string> sent;  // the query the service got
    size_t listed;
  };
  // A page that is below 1 or unreadable becomes 1, and a size of 0 or one too large for a number
  // becomes 10, while 500 is passed on. "%2B2" is "+2" and reads as 2. With 12 invitees, page 2 of
  // size 10 lists the last 2.
  for (const auto& c : std::vector<Case>{
           {"kind=invitees", {{"page", "1"}, {"size", "10"}}, 10},
           {"kind=invitees&page=2&size=10", {{"page", "2"}, {"size", "10"}}, 2},
           {"kind=invitees&page=-2&size=500", {{"page", "1"}, {"size", "500"}}, 12},
           {"kind=invitees&page=x&size=0", {{"page", "1"}, {"size", "10"}}, 10},
           {"kind=invitees&page=%2B2&size=99999999999999999999", {{"page", "2"}, {"size", "10"}}, 2},
           {"kind=rewards", {{"page", "1"}, {"size", "10"}}, 1},
           {"kind=orders", {{"page", "1"}, {"size", "10"}}, 0},
           {"kind=balance", {{"page", "1"}, {"size", "10"}}, 0},
           {"kind=withdraw", {{"page", "1"}, {"size", "10"}}, 0}}) {
    SCOPED_TRACE(c.target);
    auto r = a.get("/v1/acct/records?" + c.target);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["list"].size(), c.listed);
    // The kind becomes the last part of the service's path and is not repeated in the query, which
    // is compared whole.
    std::string kind = base::queryValue(c.target, "kind").value();
    auto sent = a.svc.lastCall("user/records/" + kind);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->query, c.sent);
  }
  EXPECT_EQ(a.get("/v1/acct/records?kind=invitees")["data"]["total"], 12);

  // Only the five kinds, exactly: a kind can never reach another path or add to the query.
  for (const char* kind : {"Orders", "", "orders%3Fpage%3D9", "..%2Fwithdraw", "orders%2F..%2F..%2Fuser%2Finfo", "orders%20"}) {
    // Decoded, these are a wrong letter case, an empty kind, "orders?page=9", two paths with ".."
    // and a trailing space; none is trimmed or normalised into a known kind.
    EXPECT_EQ(a.get(std::string("/v1/acct/records?kind=") + kind), failure("未知的记录类型")) << kind;
  }
  EXPECT_EQ(a.get("/v1/acct/records"), failure("未知的记录类型"));
}

TEST(Member, ArticlesAndTickets) {
  SignedInAccount a;
  auto list = a.get("/v1/acct/articles");
  ASSERT_EQ(list["data"].size(), 3u) << list.dump();
  EXPECT_EQ(list["data"][0], wire::Json({{"id", 1}, {"title", "如何连接节点"}}));
  // The id is " 1 " once decoded and goes to the service as "1".
  auto article = a.get("/v1/acct/article?id=%201%20");
  EXPECT_EQ(article["data"]["content"], "<h2>连接</h2><p>登录后在首页选择节点，点击<b>连接</b>即可。</p>");
  EXPECT_EQ(a.svc.lastCall("article/show")->query, (std::map<std::string, std::string>{{"id", "1"}}));
  // An id is one escaped value: a space is "+", and "&" cannot add a member.
  EXPECT_EQ(base::queryEscape("a b&kind=x/../y"), "a+b%26kind%3Dx%2F..%2Fy");
  // Decoded, the id is "7 x&page=2"; it must be escaped again when sent, or the service would see
  // a second member, "page".
  EXPECT_EQ(a.get("/v1/acct/article?id=7%20x%26page%3D2"), failure("文章不存在"));
  EXPECT_EQ(a.svc.lastCall("article/show")->query, (std::map<std::string, std::string>{{"id", "7 x&page=2"}}));
  // A blank id gets the same message as an unknown one, so the unchanged count is what shows that
  // the service was not asked.
  int asked = a.svc.calls("article/show");
  EXPECT_EQ(a.get("/v1/acct/article?id=%20"), failure("文章不存在"));
  EXPECT_EQ(a.svc.calls("article/show"), asked);

  EXPECT_EQ(a.post("/v1/acct/ticket", R"({"title":"   ","content":""})"), failure("请填写标题", "title"));
  EXPECT_EQ(a.post("/v1/acct/ticket", R"({"title":"连不上","content":" \n "})"), failure("请填写内容", "content"));
  EXPECT_EQ(a.svc.calls("user/ticket"), 0);
  // A long report (over the 4 KiB most bodies may use) is taken whole.
  std::string content = "日本节点晚上很慢。" + std::string(8000, 'x');
  auto sent = a.post("/v1/acct/ticket", wire::dump(wire::Json{{"title", " 连不上 "}, {"content", content + " "}}));
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  // Title and content are trimmed, and the client adds "platform", which the page did not send.
  EXPECT_EQ(wire::dump(a.svc.lastCall("user/ticket")->body),
            wire::dump(wire::Json{{"content", content}, {"platform", "mac"}, {"title", "连不上"}}));
  a.svc.replyTicket(1, "已为您切换线路");
  auto tickets = a.get("/v1/acct/tickets");
  ASSERT_EQ(tickets["data"]["list"].size(), 1u) << tickets.dump();
  EXPECT_EQ(tickets["data"]["list"][0]["title"], "连不上");
  EXPECT_EQ(tickets["data"]["list"][0]["reply"], "已为您切换线路");
  EXPECT_EQ(a.svc.lastCall("user/tickets")->query, (std::map<std::string, std::string>{{"page", "1"}, {"size", "10"}}));
}

TEST(Query, ValuesAsAFormSendsThem) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  };
  // The first pair that can be read wins. "a" alone has an empty value, and "+" is a space. "%26"
  // is decoded after the split at "&", so it stays inside the value. A pair with a broken escape
  // or a ";" is passed over: "a=%zz&a=2" gives 2, and "a=1;b=2&b=3" gives 3 for b. Names are
  // decoded too and must match whole, so "ab=1" holds no a.
  for (const auto& c : std::vector<Case>{{"a=1&b=2", "b", "2"},
                                         {"a=1&a=2", "a", "1"},
                                         {"a", "a", ""},
                                         {"a=x+y%26z", "a", "x y&z"},
                                         {"a=%zz&a=2", "a", "2"},
                                         {"a=1;b=2&b=3", "b", "3"},
                                         {"%61=1", "a", "1"},
                                         {"a=%4", "a", std::nullopt},
                                         {"", "a", std::nullopt},
                                         {"ab=1", "a", std::nullopt}}) {
    EXPECT_EQ(base::queryValue(c.query, c.name), c.want) << c.query;
  }
}
