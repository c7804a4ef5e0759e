// The shop endpoints in-process against the account-service stand-in: plans and payment
// methods, an order from its payment page to paid, balance purchases, and what a link or an
// order number from outside can and cannot do.
#include <gtest/gtest.h>

#include "tests/core/control/account_fixture.h"
#include "tests/core/control/fake_desktop.h"

using controltest::failure;
using controltest::kEmail;
using controltest::SignedInAccount;
using controltest::success;

namespace {

struct Shop {
  controltest::FakeDesktop desktop;  // the browser command records what it is asked to open
  SignedInAccount a;
};

}  // namespace

TEST(Shop, AUSDTOrderFromItsPaymentPageToPaid) {
  Shop s;
  auto plans = s.a.get("/v1/acct/combos");
  ASSERT_EQ(plans["ok"], true) << plans.dump();
  ASSERT_EQ(plans["data"]["combos"].size(), 3u);
  EXPECT_EQ(plans["data"]["combos"][1]["name"], "季度会员");
  EXPECT_EQ(s.a.get("/v1/acct/pay_methods"), success({{"alipay", 0}, {"balance", 1}, {"usdt", 1}, {"wechat", 0}}));

  // No method named: the order is a USDT order, and its payment page opens in the browser.
  auto created = s.a.post("/v1/acct/create_order", R"({"combo_id":2})");
  ASSERT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(s.a.svc.lastCall("user/create_order")->body, wire::Json::parse(R"({"combo_id":2,"method":"usdt"})"));
  std::string orderNo = created["data"]["order_no"];
  std::string link = created["data"]["payment_url"];
  EXPECT_EQ(created["data"]["opened"], true);
  EXPECT_EQ(created["data"]["amount"], "80.00");
  EXPECT_EQ(s.desktop.waitOpened(1), std::vector<std::string>{link});

  // While pending, the page can reopen the payment page without knowing its link.
  std::string status = "/v1/acct/order_status?order_no=" + orderNo;
  EXPECT_EQ(s.a.get(status)["data"]["status"], "pending");
  EXPECT_EQ(s.a.post("/v1/acct/open_pay", R"({"order_no":")" + orderNo + "\"}"),
            success({{"opened", true}, {"url", link}}));
  EXPECT_EQ(s.desktop.waitOpened(2).size(), 2u);

  ASSERT_TRUE(s.a.svc.payOrder(orderNo));
  EXPECT_EQ(s.a.get(status)["data"]["status"], "paid");
  EXPECT_EQ(s.a.post("/v1/acct/open_pay", R"({"order_no":")" + orderNo + "\"}"), failure("支付链接已失效，请重新下单"));
  EXPECT_EQ(s.a.svc.user(kEmail)->isVIP, 1);

  // The order list has exactly the five order members, in their order.
  auto orders = s.a.get("/v1/acct/orders");
  ASSERT_EQ(orders["data"]["orders"].size(), 1u) << orders.dump();
  auto o = orders["data"]["orders"][0];
  EXPECT_EQ(wire::dump(o), R"({"order_no":")" + orderNo + R"(","name":"季度会员","amount":"80.00","pay_type":1,"pay_time":")" +
                               s.a.svc.order(orderNo)->payTime + "\"}");
}

TEST(Shop, StatesOtherThanPendingEndTheStoredLink) {
  Shop s;
  for (std::string state : {"expired", "absent"}) {
    SCOPED_TRACE(state);
    auto created = s.a.post("/v1/acct/create_order", R"({"combo_id":1,"method":"usdt"})");
    std::string orderNo = created["data"]["order_no"];
    if (state == "expired") {
      ASSERT_TRUE(s.a.svc.expireOrder(orderNo));
    } else {
      s.a.svc.setFault("user/order_status", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{}})"));
    }
    EXPECT_EQ(s.a.get("/v1/acct/order_status?order_no=" + orderNo)["ok"], true);
    EXPECT_EQ(s.a.post("/v1/acct/open_pay", R"({"order_no":")" + orderNo + "\"}"), failure("支付链接已失效，请重新下单"));
  }
}

TEST(Shop, BalancePurchases) {
  Shop s;
  s.a.svc.updateUser(kEmail, [](testsupport::StandinUser& u) { u.balance = "100.00"; });
  auto bought = s.a.post("/v1/acct/buy_balance", R"({"combo_id":1})");
  ASSERT_EQ(bought["ok"], true) << bought.dump();
  EXPECT_EQ(bought["data"]["balance"], "70.00");
  EXPECT_EQ(bought["data"]["expire_time_vip"], s.a.svc.user(kEmail)->expireTimeVIP);
  // The service's refusal reaches the page as it is.
  EXPECT_EQ(s.a.post("/v1/acct/buy_balance", R"({"combo_id":3})"), failure("余额不足"));
  // Refused before anything is sent: no plan, or not a number above 0.
  int sent = s.a.svc.calls("user/buy_balance");
  for (const char* body : {"", "{}", R"({"combo_id":0})", R"({"combo_id":-1})", R"({"combo_id":"1"})", "not json"}) {
    EXPECT_EQ(s.a.post("/v1/acct/buy_balance", body), failure("请选择套餐")) << body;
    EXPECT_EQ(s.a.post("/v1/acct/create_order", body), failure("请选择套餐")) << body;
  }
  EXPECT_EQ(s.a.svc.calls("user/buy_balance"), sent);
}

TEST(Shop, PaymentMethodsAlwaysAnswerTheFour) {
  Shop s;
  auto defaults = success({{"alipay", 0}, {"balance", 1}, {"usdt", 1}, {"wechat", 0}});
  testsupport::HttpReply hangUp;
  hangUp.hangUp = true;
  struct Case {
    const char* name;
    std::optional<testsupport::HttpReply> reply;
    wire::Json want;
  };
  for (const auto& c : std::vector<Case>{
           {"service down", hangUp, defaults},
           {"an HTML page", testsupport::textReply(502, "<html>bad gateway</html>"), defaults},
           {"another code", testsupport::jsonReply(R"({"code":500,"msg":"x","data":{"alipay":1}})"), defaults},
           {"empty", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{}})"), defaults},
           {"one more and one unknown",
            testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"alipay":1,"crypto":1}})"),
            success({{"alipay", 1}, {"balance", 1}, {"usdt", 1}, {"wechat", 0}})},
           {"all four", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"alipay":1,"wechat":1,"usdt":0,"balance":0}})"),
            success({{"alipay", 1}, {"balance", 0}, {"usdt", 0}, {"wechat", 1}})}}) {
    SCOPED_TRACE(c.name);
    s.a.svc.setFault("pay_methods", c.reply);
    EXPECT_EQ(s.a.get("/v1/acct/pay_methods"), c.want);
  }
}

TEST(Shop, OnlyWebLinksAreOpenedOrKept) {
  Shop s;
  for (const char* link : {"javascript:alert(1)", "file:///Applications/Calculator.app", "http://", "https:///path",
                           "-a Calculator", "", "ftp://pay.example/x"}) {
    SCOPED_TRACE(link);
    s.a.svc.setPaymentLink(link);
    auto created = s.a.post("/v1/acct/create_order", R"({"combo_id":1})");
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["data"]["opened"], false);
    EXPECT_EQ(s.a.post("/v1/acct/open_pay", R"({"order_no":")" + created["data"]["order_no"].get<std::string>() + "\"}"),
              failure("支付链接已失效，请重新下单"));
  }
  // An answer without data is still a success.
  s.a.svc.setFault("user/create_order", testsupport::jsonReply(R"({"code":200,"msg":"ok"})"));
  EXPECT_EQ(s.a.post("/v1/acct/create_order", R"({"combo_id":1})"), success({{"opened", false}}));
  EXPECT_TRUE(s.desktop.opened().empty());
}

TEST(Shop, SignInOrderNumbersAndExpiredSessions) {
  Shop s;
  // The order number goes out as one escaped query value: it adds no member to the query.
  s.a.get("/v1/acct/order_status?order_no=%20DV1%20x%26status%3Dpaid%20");
  auto sent = s.a.svc.lastCall("user/order_status");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->query, (std::map<std::string, std::string>{{"order_no", "DV1 x&status=paid"}}));
  for (const char* target : {"/v1/acct/order_status", "/v1/acct/order_status?order_no=%20%20", "/v1/acct/order_status?x=1"})
    EXPECT_EQ(s.a.get(target), failure("订单不存在")) << target;

  // No orders yet: an empty list, never null.
  EXPECT_EQ(s.a.get("/v1/acct/orders"), success({{"orders", wire::Json::array()}}));

  // Signed in elsewhere: the shop's signed-in endpoints end the session here.
  s.a.svc.signInElsewhere(kEmail);
  EXPECT_EQ(s.a.get("/v1/acct/orders"), failure("登录已过期，请重新登录"));
  EXPECT_TRUE(s.a.cfg().APIToken.empty());
  EXPECT_TRUE(s.a.cfg().APIEmail.empty());
  for (const char* path : {"/v1/acct/orders", "/v1/acct/buy_balance", "/v1/acct/create_order", "/v1/acct/order_status"})
    EXPECT_EQ(s.a.post(path, R"({"combo_id":1})"), failure("未登录")) << path;
  // Plans need no sign-in; a refusal is the service's message, and nothing is cleared by it.
  EXPECT_EQ(s.a.get("/v1/acct/combos")["data"]["combos"].size(), 3u);
  s.a.svc.setFault("combo", testsupport::jsonReply(R"({"code":301,"msg":"请先登录"})"));
  EXPECT_EQ(s.a.get("/v1/acct/combos"), failure("请先登录"));
  s.a.svc.setFault("combo", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":[{"id":1},2]})"));
  EXPECT_EQ(s.a.get("/v1/acct/combos"), success({{"combos", nullptr}}));
}
