#include "core/control/shop_routes.h"

#include <map>

#include "core/apicache/address.h"
#include "core/control/account_reply.h"
#include "core/control/links.h"
#include "lib/base/query.h"

namespace core {

namespace {

constexpr const char* kChoosePlan = "请选择套餐";
constexpr const char* kNoSuchOrder = "订单不存在";
constexpr const char* kPayLinkGone = "支付链接已失效，请重新下单";
// The order method used when the page names none.
constexpr const char* kDefaultMethod = "usdt";

struct buyBalanceReq {
  int64_t ComboID = 0;
  static constexpr auto jsonFields() { return std::tuple{wire::field("combo_id", &buyBalanceReq::ComboID)}; }
};

struct createOrderReq {
  int64_t ComboID = 0;
  std::string Method;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("combo_id", &createOrderReq::ComboID), wire::field("method", &createOrderReq::Method)};
  }
};

struct openPayReq {
  std::string OrderNo;
  static constexpr auto jsonFields() { return std::tuple{wire::field("order_no", &openPayReq::OrderNo)}; }
};

// Signed-in endpoints of the shop: code 301 ends the session, failures name no field.
constexpr AcctRules kShopRules{On301::ClearSession, false};

// The text member `key` of an object; "" when absent, not a text, or `obj` is no object.
std::string textMember(const wire::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void acctCombosHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;  // sent when present
  wire::Json data;
  auto r = d.acct.call(false, "GET", "combo", token, std::nullopt, data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::AsFailure, false}, token)) return;
  bool listOfObjects = data.is_array();
  for (const auto& c : data)
    if (!c.is_object()) listOfObjects = false;
  acctOK(rep, toJson({{"combos", listOfObjects ? data : wire::Json()}}));
}

void acctPayMethodsHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::map<std::string, int64_t> methods{{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};
  std::map<std::string, int64_t> offered;
  auto r = d.acct.call(false, "GET", "pay_methods", d.config.current().APIToken, std::nullopt, offered, req.hangUp);
  // Whatever the service did, the page gets the four methods: only its word on them is taken.
  if (r.ok() && !offered.empty()) {
    for (auto& [name, flag] : methods)
      if (auto it = offered.find(name); it != offered.end()) flag = it->second;
  }
  acctOK(rep, wire::encodeValue(methods));
}

void acctOrdersHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  std::vector<backendOrder> orders;
  auto r = d.acct.call(false, "GET", "user/orders", token, std::nullopt, orders, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kShopRules, token)) return;
  acctOK(rep, toJson({{"orders", wire::encodeValue(orders)}}));
}

void acctBuyBalanceHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  auto body = decodeFirst<buyBalanceReq>(req);
  if (body.ComboID <= 0) return acctFail(rep, kChoosePlan);
  wire::Json data;
  auto r =
      d.acct.call(false, "POST", "user/buy_balance", token, toJson({{"combo_id", body.ComboID}}), data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kShopRules, token)) return;
  acctOK(rep, objectOrNull(data));
}

void acctCreateOrderHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  auto body = decodeFirst<createOrderReq>(req);
  if (body.ComboID <= 0) return acctFail(rep, kChoosePlan);
  if (body.Method.empty()) body.Method = kDefaultMethod;
  wire::Json data;
  auto r = d.acct.call(false, "POST", "user/create_order", token,
                       toJson({{"combo_id", body.ComboID}, {"method", body.Method}}), data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kShopRules, token)) return;
  wire::Json out = data.is_object() ? data : wire::Json::object();
  std::string url = textMember(out, "payment_url");
  bool opened = false;
  // Only a web link is stored and opened: the browser command must never get a file, a
  // program or an option from the service.
  if (safeHTTPURL(url)) {
    d.payLinks.put(textMember(out, "order_no"), url);
    opened = !openURL(url);
  }
  out["opened"] = opened;
  acctOK(rep, out);
}

void acctOpenPayHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  auto body = decodeFirst<openPayReq>(req);
  std::string url = d.payLinks.find(body.OrderNo);
  if (url.empty()) return acctFail(rep, kPayLinkGone);
  openAndAnswer(rep, url);
}

void acctOrderStatusHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  std::string orderNo = trimSpace(base::queryValue(req.query, "order_no").value_or(""));
  if (orderNo.empty()) return acctFail(rep, kNoSuchOrder);
  wire::Json data;
  auto r = d.acct.call(false, "GET", "user/order_status?order_no=" + base::queryEscape(orderNo), token, std::nullopt,
                       data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kShopRules, token)) return;
  // Once paid, expired or gone, the order's payment page is of no more use.
  if (textMember(data, "status") != "pending") d.payLinks.forget(orderNo);
  acctOK(rep, data);
}

}  // namespace

void registerShopRoutes(Router& r, const ShopDeps& d) {
  r.anyAccount("/v1/acct/combos", [d](const Request& q, Reply& p) { acctCombosHandler(d, q, p); });
  r.anyAccount("/v1/acct/pay_methods", [d](const Request& q, Reply& p) { acctPayMethodsHandler(d, q, p); });
  r.anyAccount("/v1/acct/orders", [d](const Request& q, Reply& p) { acctOrdersHandler(d, q, p); });
  r.postAccount("/v1/acct/buy_balance", [d](const Request& q, Reply& p) { acctBuyBalanceHandler(d, q, p); });
  r.postAccount("/v1/acct/create_order", [d](const Request& q, Reply& p) { acctCreateOrderHandler(d, q, p); });
  r.post("/v1/acct/open_pay", [d](const Request& q, Reply& p) { acctOpenPayHandler(d, q, p); });
  r.anyAccount("/v1/acct/order_status", [d](const Request& q, Reply& p) { acctOrderStatusHandler(d, q, p); });
}

}  // namespace core
