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

std::optional<LocalRefusal> needsPlan(int64_t comboID) {
  if (comboID <= 0) return LocalRefusal{kChoosePlan, ""};
  return std::nullopt;
}

// The plans: a list of objects, or nothing to show.
wire::Json combosAnswer(wire::Json& data, const NoBody&, const AcctCallSite&) {
  bool listOfObjects = data.is_array();
  for (const auto& c : data)
    if (!c.is_object()) listOfObjects = false;
  return toJson({{"combos", listOfObjects ? std::move(data) : wire::Json()}});
}

// Whatever the service did, the page gets the four methods: only its word on them is taken.
void acctPayMethodsHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  std::map<std::string, int64_t> methods{{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};
  auto offered = d.acct.request<std::map<std::string, int64_t>>({"GET", "pay_methods"}, d.config.current().APIToken,
                                                                NoBody{}, req.hangUp());
  if (offered) {
    for (auto& [name, flag] : methods)
      if (auto it = offered->find(name); it != offered->end()) flag = it->second;
  }
  acctOK(rep, wire::encodeValue(methods));
}

// A new order: its payment page, when it is a web link, is kept for the page to reopen and is
// opened in the browser at once. Only a web link: the browser command must never get a file, a
// program or an option from the service.
wire::Json createdOrder(PayLinks& payLinks, wire::Json& data) {
  wire::Json out = data.is_object() ? std::move(data) : wire::Json::object();
  std::string url = textMember(out, "payment_url");
  bool opened = false;
  if (safeHTTPURL(url)) {
    payLinks.put(textMember(out, "order_no"), url);
    opened = !openURL(url);
  }
  out["opened"] = opened;
  return out;
}

void acctOpenPayHandler(const ShopDeps& d, const Request& req, Reply& rep) {
  auto body = decodeFirst<openPayReq>(req);
  std::string url = d.payLinks.find(body.OrderNo);
  if (url.empty()) return acctFail(rep, kPayLinkGone);
  openAndAnswer(rep, url);
}

}  // namespace

void registerShopRoutes(Router& r, const ShopDeps& d) {
  AcctCtx ctx{d.config, d.acct};
  r.anyAccount("/v1/acct/combos", acctEndpoint(ctx, AcctRow<NoBody>{.call = {"GET", "combo"},
                                                                    .signIn = SignIn::Optional,
                                                                    .rules = {On301::AsFailure, false},
                                                                    .answer = combosAnswer}));
  r.anyAccount("/v1/acct/pay_methods", [d](const Request& q, Reply& p) { acctPayMethodsHandler(d, q, p); });
  r.anyAccount(
      "/v1/acct/orders",
      acctEndpoint(ctx, AcctRow<NoBody, std::vector<BackendOrder>>{
                            .call = {"GET", "user/orders"},
                            .rules = kShopRules,
                            .answer = [](std::vector<BackendOrder>& orders, const NoBody&, const AcctCallSite&) {
                              return toJson({{"orders", wire::encodeValue(orders)}});
                            }}));
  r.postAccount(
      "/v1/acct/buy_balance",
      acctEndpoint(ctx, AcctRow<buyBalanceReq>{.call = {"POST", "user/buy_balance"},
                                               .rules = kShopRules,
                                               .prepare = [](buyBalanceReq& b, const Request&,
                                                             AcctEndpoint&) { return needsPlan(b.ComboID); },
                                               .answer = [](wire::Json& data, const buyBalanceReq&,
                                                            const AcctCallSite&) { return objectOrNull(data); }}));
  r.postAccount("/v1/acct/create_order",
                acctEndpoint(ctx, AcctRow<createOrderReq>{
                                      .call = {"POST", "user/create_order"},
                                      .rules = kShopRules,
                                      .prepare =
                                          [](createOrderReq& b, const Request&, AcctEndpoint&) {
                                            if (b.Method.empty()) b.Method = kDefaultMethod;
                                            return needsPlan(b.ComboID);
                                          },
                                      .answer = [links = &d.payLinks](
                                                    wire::Json& data, const createOrderReq&,
                                                    const AcctCallSite&) { return createdOrder(*links, data); }}));
  r.post("/v1/acct/open_pay", [d](const Request& q, Reply& p) { acctOpenPayHandler(d, q, p); });
  // Once paid, expired or gone, the order's payment page is of no more use.
  r.anyAccount(
      "/v1/acct/order_status",
      acctEndpoint(ctx,
                   AcctRow<NoBody>{
                       .call = {"GET", "user/order_status"},
                       .rules = kShopRules,
                       .prepare = [](NoBody&, const Request& req, AcctEndpoint& call) -> std::optional<LocalRefusal> {
                         std::string orderNo = trimSpace(base::queryValue(req.query, "order_no").value_or(""));
                         if (orderNo.empty()) return LocalRefusal{kNoSuchOrder, ""};
                         call.path += "?order_no=" + base::queryEscape(orderNo);
                         return std::nullopt;
                       },
                       .answer =
                           [links = &d.payLinks](wire::Json& data, const NoBody&, const AcctCallSite& at) {
                             if (textMember(data, "status") != "pending")
                               links->forget(trimSpace(base::queryValue(at.req.query, "order_no").value_or("")));
                             return std::move(data);
                           }}));
}

}  // namespace core
