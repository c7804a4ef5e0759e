// The shop area of the account-service stand-in: plans, payment methods, orders with a payment
// page a person can pay with one click, and purchases with the account balance.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "tests/support/account_standin.h"
#include "tests/support/account_standin_parts.h"

namespace testsupport {

namespace {

// Writes local time in 19 characters, such as "2030-01-31 08:00:00", the form parseTime reads
// back. localtime_r fills the caller's own tm, so threads formatting at the same moment share no
// buffer.
std::string formatTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Takes the text as local time, the reverse of formatTime. Text that does not begin with that form
// gives nullopt, which standinExtendSeconds treats like a time already past.
std::optional<std::time_t> parseTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // Minus one lets mktime work out whether daylight saving applies on that date. The zero left by
  // tm{} would claim it does not, and shift summer times by an hour where it is observed.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Yuan as text with two decimals; nullopt when not a plain non-negative number.
std::optional<double> yuan(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must have reached the terminator:
  // "30.00" passes and "30.00x" does not. isfinite refuses "inf" and "nan", which strtod itself
  // accepts.
  if (*end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

using standin::twoDecimals;

// Builds a new string character by character, so the ampersands it adds are not escaped again.
// Single quotes pass through, so the result suits element text and double-quoted attributes.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The body's "combo_id" when it is an integer, else 0.
int64_t comboOf(const wire::Json& body) {
  // The key's presence is tested before it is indexed. Zero matches none of the plans installShop
  // sets up, so both purchase routes then answer that the plan does not exist.
  if (!body.is_object() || !body.contains("combo_id") || !body["combo_id"].is_number_integer()) return 0;
  return body["combo_id"].get<int64_t>();
}

// What a plan costs an account with `firstDiscount` percent off its first purchase (at most 90,
// to the cent, never below one cent).
double dueFor(double price, double firstDiscount) {
  // price * (100 - d) is already the due amount in cents, so rounding it and dividing by 100 gives
  // whole cents. A 30.00 plan at 10 percent: 30 * 90 = 2700, so 27.00; at 95 percent the clamp
  // makes it 90, so 3.00. Without a discount the price comes back as it is, so a free plan stays
  // at 0.
  double d = std::clamp(firstDiscount, 0.0, 90.0);
  if (d <= 0) return price;
  return std::max(0.01, std::round(price * (100 - d)) / 100);
}

// The pointer leads into the vector itself, so use it only while mu_ is held: setPlans replaces
// the whole vector.
const StandinPlan* findPlan(const std::vector<StandinPlan>& plans, int64_t id) {
  for (const auto& p : plans)
    if (p.id == id) return &p;
  return nullptr;
}

wire::Json planJson(const StandinPlan& p) {
  return wire::Json{{"id", p.id}, {"name", p.name}, {"price", p.price}, {"day", p.day},
                    {"tag", p.tag}, {"tag_color", p.tagColor}};
}

}  // namespace

int64_t standinPayType(const std::string& method) {
  if (method == "usdt") return 1;
  if (method == "alipay") return 2;
  if (method == "balance") return 4;
  return 0;  // no code of its own
}

std::string standinNow() { return formatTime(std::time(nullptr)); }

// Counts from the later of now and the current end, so time still left is kept. An end 10 days
// ahead plus 30 days gives 40 days from now; a past or unreadable end gives 30.
std::string standinExtendSeconds(const std::string& from, int64_t seconds) {
  std::time_t now = std::time(nullptr);
  auto start = parseTime(from);
  std::time_t base = start && *start > now ? *start : now;
  return formatTime(base + static_cast<std::time_t>(seconds));
}

// A day is a fixed 86400 seconds, so across a daylight saving change the local hour of the result
// moves.
std::string standinExtend(const std::string& from, int64_t days) { return standinExtendSeconds(from, days * 86400); }

void AccountStandin::setPlans(std::vector<StandinPlan> plans) {
  std::lock_guard lock(mu_);
  plans_ = std::move(plans);
}

void AccountStandin::setPayMethods(wire::Json methods) {
  std::lock_guard lock(mu_);
  payMethods_ = std::move(methods);
}

void AccountStandin::setPaymentLink(std::optional<std::string> link) {
  std::lock_guard lock(mu_);
  paymentLink_ = std::move(link);
}

// The copy is made under the lock, so the caller can read it while requests go on changing the
// orders.
std::vector<StandinOrder> AccountStandin::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

void AccountStandin::setAutoPay(std::optional<std::chrono::milliseconds> after) {
  std::lock_guard lock(mu_);
  autoPay_ = after;
}

// Call with mu_ held. Nothing here runs on a timer: a call settles the pending orders whose age
// has reached the delay. With 500 ms set, an order made 600 ms ago is paid and one made 400 ms ago
// waits.
void AccountStandin::settleDueLocked() {
  if (!autoPay_) return;
  auto now = std::chrono::steady_clock::now();
  for (auto& o : orders_)
    if (o.status == "pending" && now - o.made >= *autoPay_) settleLocked(o, "paid");
}

std::optional<StandinOrder> AccountStandin::order(const std::string& orderNo) const {
  std::lock_guard lock(mu_);
  for (const auto& o : orders_)
    if (o.orderNo == orderNo) return o;
  return std::nullopt;
}

std::vector<StandinOrder> AccountStandin::ordersOf(const std::string& email) const {
  std::lock_guard lock(mu_);
  std::vector<StandinOrder> out;
  for (const auto& o : orders_)
    if (o.email == email) out.push_back(o);
  return out;
}

// Call with mu_ held. A status other than "paid" is just written down, while "paid" also stamps
// the time and credits the account. The old status is not looked at, so callers must pass an order
// that is not yet paid, or its days are added again.
void AccountStandin::settleLocked(StandinOrder& o, const std::string& status) {
  o.status = status;
  if (status != "paid") return;
  o.payTime = standinNow();
  // The days come from the plans as they stand now, not as they were when ordered; a plan dropped
  // through setPlans in between adds none.
  int64_t days = 0;
  for (const auto& p : plans_)
    if (p.id == o.comboID) days = p.day;
  if (auto u = users_.find(o.email); u != users_.end()) {
    u->second.expireTimeVIP = standinExtend(u->second.expireTimeVIP, days);
    u->second.isVIP = 1;
    u->second.firstDiscount = 0;  // used up by the first purchase
  }
}

// Call with mu_ held. The order is built but not stored; the caller appends it to orders_.
StandinOrder AccountStandin::newOrderLocked(const std::string& email, const StandinPlan& plan,
                                            const std::string& method) {
  StandinOrder o;
  o.orderNo = "DV" + std::to_string(20261216000000 + nextOrder_++);
  o.email = email;
  o.comboID = plan.id;
  o.name = plan.name;
  o.amount = plan.price;
  double firstDiscount = 0;
  if (auto u = users_.find(email); u != users_.end()) firstDiscount = u->second.firstDiscount;
  // amount keeps the list price and actualAmount the discounted one, such as "30.00" and "27.00"
  // at 10 percent. The discount is just read here and cleared by settleLocked on payment, so an
  // order that expires does not use it up.
  o.actualAmount = twoDecimals(dueFor(yuan(plan.price).value_or(0), firstDiscount));
  o.method = method;
  o.createdAt = standinNow();
  o.made = std::chrono::steady_clock::now();
  return o;
}

bool AccountStandin::payOrder(const std::string& orderNo) { return settlePending(orderNo, "paid"); }

// Stores the order as given, filling in a number or creation time only when empty. It does not
// settle anything: an order added as "paid" gives its account no membership time.
std::string AccountStandin::addOrder(StandinOrder o) {
  std::lock_guard lock(mu_);
  if (o.orderNo.empty()) o.orderNo = "DV" + std::to_string(20261216000000 + nextOrder_++);
  if (o.createdAt.empty()) o.createdAt = standinNow();
  orders_.push_back(o);
  return o.orderNo;
}

bool AccountStandin::expireOrder(const std::string& orderNo) { return settlePending(orderNo, "expired"); }

// Passes over orders that are no longer pending, so paying one a second time returns false and
// adds no days. An unknown number gives false too.
bool AccountStandin::settlePending(const std::string& orderNo, const std::string& status) {
  std::lock_guard lock(mu_);
  for (auto& o : orders_) {
    if (o.orderNo != orderNo || o.status != "pending") continue;
    settleLocked(o, status);
    return true;
  }
  return false;
}

// GET shows the order and a button; POST pays it. What a person sees after "去支付".
HttpReply AccountStandin::payPage(const HttpRequest& req) {
  std::string orderNo = req.path.substr(std::string("/pay/").size());
  // payOrder and order each lock mu_ themselves, so it must not be held here. The result of
  // payOrder can be ignored because the page is built from the order read afterwards, whatever its
  // state.
  if (req.method == "POST") payOrder(orderNo);
  auto o = order(orderNo);
  HttpReply rep;
  rep.contentType = "text/html; charset=utf-8";
  if (!o) {
    rep.status = 404;
    rep.body = "<!doctype html><meta charset=utf-8><title>订单不存在</title><p>订单不存在</p>\n";
    return rep;
  }
  std::string state = o->status == "paid" ? "已支付" : o->status == "expired" ? "已过期" : "待支付";
  rep.body = "<!doctype html><meta charset=utf-8><title>支付订单 " + htmlEscape(o->orderNo) +
             "</title><body style=\"font-family:sans-serif;max-width:28em;margin:3em auto\">"
             "<h1>支付订单</h1><p>订单号：" + htmlEscape(o->orderNo) + "</p><p>套餐：" + htmlEscape(o->name) +
             "</p><p>金额：" + htmlEscape(o->amount) + " USDT</p><p>状态：<b id=state>" + state + "</b></p>";
  if (o->status == "pending")
    rep.body += "<form method=post><button style=\"font-size:1.2em;padding:.5em 2em\">确认支付</button></form>";
  rep.body += "</body>\n";
  return rep;
}

void AccountStandin::installShop() {
  plans_ = {{1, "月度会员", "30.00", 30, "", ""},
            {2, "季度会员", "80.00", 90, "推荐", "red"},
            {3, "年度会员", "288.00", 365, "超值", "orange"}};
  // create_order takes a method only when its value is 1, so with these values just "usdt" passes
  // there; "balance" has its own route.
  payMethods_ = wire::Json{{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};

  route("combo", [this](const AccountCall&) {
    std::lock_guard lock(mu_);
    wire::Json list = wire::Json::array();
    for (const auto& p : plans_) list.push_back(planJson(p));
    return ok(list);
  });

  route("pay_methods", [this](const AccountCall&) {
    std::lock_guard lock(mu_);
    return ok(payMethods_);
  });

  route("user/orders", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    wire::Json list = wire::Json::array();
    // New orders are appended, so walking backwards lists the latest first.
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      if (it->email != email) continue;
      list.push_back(wire::Json{{"order_no", it->orderNo}, {"name", it->name}, {"amount", it->amount},
                                {"pay_type", standinPayType(it->method)}, {"pay_time", it->payTime},
                                {"status", it->status}, {"created_at", it->createdAt}});
    }
    return ok(list.empty() ? wire::Json() : list);  // the service sends no list when there is none
  });

  route("user/create_order", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    int64_t combo = comboOf(c.body);
    std::string method = c.body.is_object() && c.body.contains("method") && c.body["method"].is_string()
                             ? c.body["method"].get<std::string>()
                             : "";
    std::lock_guard lock(mu_);
    const StandinPlan* plan = findPlan(plans_, combo);
    if (!plan) return envelope(422, "套餐不存在");
    // contains has to come first: indexing a missing key would add it to payMethods_.
    if (!payMethods_.contains(method) || payMethods_[method] != 1 || method == "balance")
      return envelope(422, "不支持的支付方式");
    StandinOrder o = newOrderLocked(email, *plan, method);
    orders_.push_back(o);
    std::string link = paymentLink_ ? *paymentLink_ : url() + "/pay/" + o.orderNo;
    return ok(wire::Json{{"order_no", o.orderNo},
                         {"name", o.name},
                         {"amount", o.amount},
                         {"actual_amount", o.actualAmount},
                         {"payment_url", link}});
  });

  route("user/order_status", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    auto no = c.query.find("order_no");
    std::lock_guard lock(mu_);
    // Another account's order gets the same 404 as an unknown number or a missing order_no.
    for (const auto& o : orders_)
      if (no != c.query.end() && o.orderNo == no->second && o.email == email)
        return ok(wire::Json{{"order_no", o.orderNo}, {"status", o.status}, {"pay_time", o.payTime}});
    return envelope(404, "订单不存在");
  });

  route("user/buy_balance", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    int64_t combo = comboOf(c.body);
    std::lock_guard lock(mu_);
    const StandinPlan* plan = findPlan(plans_, combo);
    if (!plan) return envelope(422, "套餐不存在");
    auto& u = users_.at(email);
    // Must come before settleLocked, which sets the first-purchase discount to 0; the amount due
    // is worked out here while it still counts.
    StandinOrder o = newOrderLocked(email, *plan, "balance");
    double balance = yuan(u.balance).value_or(0), due = yuan(o.actualAmount).value_or(0);
    // The tiny allowance keeps binary rounding from refusing a balance that equals the price.
    if (balance + 1e-9 < due) return envelope(422, "余额不足");
    u.balance = twoDecimals(balance - due);
    settleLocked(o, "paid");
    // Stored after settling because orders_ takes a copy, which must already carry the paid status
    // and time.
    orders_.push_back(o);
    records_[email]["balance"].insert(records_[email]["balance"].begin(),
                                      wire::Json{{"amount", "-" + o.actualAmount},
                                                 {"balance", u.balance},
                                                 {"remark", "余额购买 " + plan->name},
                                                 {"created_at", o.createdAt}});
    // u is the same account entry settleLocked changed, so the reply carries the new expiry.
    return ok(wire::Json{{"expire_time_vip", u.expireTimeVIP}, {"balance", u.balance}});
  });
}

}  // namespace testsupport
