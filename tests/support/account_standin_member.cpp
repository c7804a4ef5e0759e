// The member area of the account-service stand-in: invitations, the daily check-in, withdrawals
// of the balance to a TRC20 wallet, paged records, help articles and support tickets.
#include <cmath>
#include <cstdlib>

#include "tests/support/account_standin.h"
#include "tests/support/account_standin_parts.h"

namespace testsupport {

namespace {

// Used twice in user/bind_invite, to extend both accounts and as the announced bonus_days, and
// once in user/invite, so the promise and the extension change together.
constexpr int64_t kBonusDays = 1;       // each side of a bound invitation gets this much VIP time
// user/withdraw announces this minimum and user/withdraw/apply enforces it. An amount of exactly
// 10.00 passes.
constexpr double kMinWithdrawal = 10.0;  // yuan
constexpr int64_t kCheckInSeconds = 3600;    // a check-in gives an hour of time, as the page says
// The fee is written into the withdrawal record but not charged on top: withdrawing 50 yuan lowers
// the balance by 50.00 and records a fee of 1.00.
constexpr double kWithdrawalFeePercent = 2;  // of the amount, as the service announces it

using standin::fieldFailure;
using standin::text;

// Reads a positive integer from the query. A missing key, an empty value, zero, a negative number,
// trailing text such as "12abc" or anything above 1000000 gives the fallback instead of an error.
int64_t number(const std::map<std::string, std::string>& query, const char* key, int64_t fallback) {
  auto it = query.find(key);
  if (it == query.end()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  // With both page and size capped at a million, their product is at most 10^12, which fits
  // int64_t.
  return *end == '\0' && v > 0 && v <= 1000000 ? v : fallback;  // no overflow paging far out
}

// One page of `all`: {"list", "total", "size", "page"}.
wire::Json page(const std::vector<wire::Json>& all, const std::map<std::string, std::string>& query) {
  int64_t p = number(query, "page", 1), size = number(query, "size", 10);
  wire::Json list = wire::Json::array();
  // Pages count from 1. With 25 records, page 3 and size 10, i runs from 20 to 24 and the page
  // holds five entries. A page past the end gives an empty list, while total still says 25.
  for (int64_t i = (p - 1) * size; i >= 0 && i < static_cast<int64_t>(all.size()) && i < p * size; ++i)
    list.push_back(all[static_cast<size_t>(i)]);
  return wire::Json{{"list", list}, {"total", all.size()}, {"size", size}, {"page", p}};
}

using standin::twoDecimals;

}  // namespace

// An unknown email gives an empty string, not an exception.
std::string AccountStandin::inviteCodeOf(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  return it == users_.end() ? std::string() : it->second.inviteCode;
}

// The newest record goes to the front, the order in which page() hands records out. The kinds read
// back are "invitees", "rewards", "balance" and "withdraw"; the orders page is built from orders_,
// so a record filed here as "orders" does not show up there.
void AccountStandin::addRecord(const std::string& email, const std::string& kind, wire::Json record) {
  std::lock_guard lock(mu_);
  auto& list = records_[email][kind];
  list.insert(list.begin(), std::move(record));
}

// Replaces the whole list, including the articles installMember() puts in, and the new order is
// the order article/list shows.
void AccountStandin::setArticles(std::vector<StandinArticle> articles) {
  std::lock_guard lock(mu_);
  articles_ = std::move(articles);
}

// Clears the flag user/checkin tests, so every account can check in once more. Time gained by
// earlier check-ins stays.
void AccountStandin::newDay() {
  std::lock_guard lock(mu_);
  for (auto& [email, u] : users_) u.checkedToday = 0;
}

// Appends a ticket and returns its id. Ids follow the length of the list, so the first ticket is 1
// and they stay unique as long as no ticket is removed. An empty createdAt means now. The method
// takes mu_ itself, so callers come without holding it.
int64_t AccountStandin::addTicket(const std::string& email, const std::string& title, const std::string& content,
                                  const std::string& createdAt) {
  std::lock_guard lock(mu_);
  StandinTicket t;
  t.id = static_cast<int64_t>(tickets_.size()) + 1;
  t.email = email;
  t.title = title;
  t.content = content;
  t.createdAt = createdAt.empty() ? standinNow() : createdAt;
  tickets_.push_back(t);
  return t.id;
}

// Returns a copy made under the lock, so a test can read it while requests go on adding tickets.
std::vector<StandinTicket> AccountStandin::tickets() const {
  std::lock_guard lock(mu_);
  return tickets_;
}

// A second reply replaces the first, along with its time. An unknown id changes nothing and
// returns false. An empty reply still sets the status to 1, but user/tickets then leaves the reply
// fields out.
bool AccountStandin::replyTicket(int64_t id, const std::string& reply) {
  std::lock_guard lock(mu_);
  for (auto& t : tickets_) {
    if (t.id != id) continue;
    t.reply = reply;
    t.repliedAt = standinNow();
    t.status = 1;
    return true;
  }
  return false;
}

// Puts in the starting articles and registers the handlers. Those for an account first call
// requireSignIn, which fills email or gives the refusal to return, and only then take mu_ to look
// at the shared state. The handlers keep this, so the object has to outlive its routes.
void AccountStandin::installMember() {
  articles_ = {{1, "如何连接节点", "<h2>连接</h2><p>登录后在首页选择节点，点击<b>连接</b>即可。</p>",
                "2026-11-01 10:00:00", "2026-12-01 09:30:00"},
               {2, "支付后会员未到账怎么办", "<p>USDT 到账通常需要 1–3 分钟，请稍后刷新；仍未到账请提交工单。</p>",
                "2026-11-02 11:00:00", "2026-11-02 11:00:00"},
               {3, "常见问题 & 说明", "<p>支持 <a href=\"https://www.dorvinet.example/help\">在线帮助</a>。</p>",
                "2026-11-03 12:00:00", "2026-11-20 08:00:00"}};

  route("user/invite", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    const auto& u = users_.at(email);
    const auto& invitees = records_[email]["invitees"];
    double rebate = 0;
    // The rebate is summed from the "rewards" records on each request: amounts of 1.50 and 2.25
    // give "3.75".
    for (const auto& r : records_[email]["rewards"]) rebate += std::atof(text(r, "amount").c_str());
    return ok(wire::Json{{"code", u.inviteCode},
                         {"invited_count", invitees.size()},
                         {"rebate_total", twoDecimals(rebate)},
                         {"balance", u.balance},
                         {"share_url", url() + "/r/" + u.inviteCode},
                         {"bonus_days", kBonusDays},
                         {"rebate_rate", 30},
                         {"bound_code", u.boundCode},
                         {"bound_at", u.boundAt}});
  });

  // An account binds one code, once. After that both sides get VIP time and the inviter gets a
  // record of the new invitee.
  route("user/bind_invite", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::string code = text(c.body, "code");
    std::lock_guard lock(mu_);
    auto& u = users_.at(email);
    if (u.inviteBound) return fieldFailure(422, "已绑定过邀请码", "code");
    // This has to come before the search, which also visits the caller's own account: otherwise
    // the caller would be their own inviter and the loop below would extend the same account
    // twice.
    if (code == u.inviteCode) return fieldFailure(422, "不能绑定自己的邀请码", "code");
    // The pointer leads into users_, so it is used only while mu_ is held.
    StandinUser* inviter = nullptr;
    for (auto& [e, other] : users_)
      if (other.inviteCode == code) inviter = &other;
    if (!inviter) return fieldFailure(422, "邀请码不存在", "code");
    u.inviteBound = 1;
    u.boundCode = code;
    u.boundAt = standinNow();
    for (StandinUser* who : {&u, inviter}) {
      who->expireTimeVIP = standinExtend(who->expireTimeVIP, kBonusDays);
      who->isVIP = 1;
    }
    // Filed under the inviter's email, not the caller's, so it raises the inviter's invited_count
    // and appears in their invitees page.
    auto& invitees = records_[inviter->email]["invitees"];
    invitees.insert(invitees.begin(), wire::Json{{"name", u.nickname}, {"invited_at", u.boundAt}, {"reward", "0.00"}});
    return ok(wire::Json{{"bonus_days", kBonusDays}, {"expire_time_vip", u.expireTimeVIP}});
  });

  // Adds to expireTime, not to the VIP time. A second call is refused with 422 until newDay()
  // clears the flag.
  route("user/checkin", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    auto& u = users_.at(email);
    if (u.checkedToday) return envelope(422, "今日已签到，明天再来");
    u.checkedToday = 1;
    u.expireTime = standinExtendSeconds(u.expireTime, kCheckInSeconds);
    return ok(wire::Json{{"expire_time", u.expireTime}});
  });

  route("user/withdraw", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    const auto& u = users_.at(email);
    // Withdrawals under review hold their amounts ("frozen") and keep a new one from starting.
    double frozen = 0;
    bool pending = false;
    for (const auto& w : records_[email]["withdraw"]) {
      // Status 0 marks a withdrawal under review. Records with no status, which addRecord() may
      // bring in, are not counted.
      if (!w.contains("status") || w["status"] != 0) continue;
      frozen += std::atof(text(w, "amount").c_str());
      pending = true;
    }
    // The balance was already lowered when the withdrawal was requested, so frozen comes on top of
    // it: 100.00 with 30 under review shows as balance 70.00 and frozen 30.00.
    return ok(wire::Json{{"address", u.walletAddress},
                         {"balance", u.balance},
                         {"frozen", twoDecimals(frozen)},
                         {"min_amount", twoDecimals(kMinWithdrawal)},
                         {"enabled", 1},
                         {"fee_rate", kWithdrawalFeePercent},
                         {"pending", pending ? 1 : 0}});
  });

  // Changing the address asks for the login password again, besides the sign-in. An empty address
  // is stored too, and user/withdraw/apply then refuses until one is set.
  route("user/withdraw/address", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    auto& u = users_.at(email);
    if (text(c.body, "password") != u.password) return fieldFailure(422, "登录密码错误", "password");
    u.walletAddress = text(c.body, "address");
    return ok(wire::Json{{"address", u.walletAddress}});
  });

  route("user/withdraw/apply", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::string amountText = text(c.body, "amount");
    char* end = nullptr;
    double amount = std::strtod(amountText.c_str(), &end);
    // strtod also accepts "nan" and "inf", and NaN would get past the comparison with zero, hence
    // isfinite. The check on end refuses trailing text such as "12.5x".
    if (amountText.empty() || *end != '\0' || !std::isfinite(amount) || amount <= 0)
      return fieldFailure(422, "提现金额格式不正确", "amount");
    std::lock_guard lock(mu_);
    auto& u = users_.at(email);
    if (u.walletAddress.empty()) return fieldFailure(422, "请先设置提现地址", "address");
    // One withdrawal at a time: while an earlier one has status 0, a new one is refused whatever
    // its amount.
    for (const auto& w : records_[email]["withdraw"])
      if (w.contains("status") && w["status"] == 0)
        return fieldFailure(422, "你有一笔提现正在审核，处理完后再申请", "amount");
    if (amount < kMinWithdrawal) return fieldFailure(422, "最低提现 " + twoDecimals(kMinWithdrawal) + " 元", "amount");
    double balance = std::atof(u.balance.c_str());
    // The tiny margin keeps rounding in the doubles from refusing a withdrawal of the whole
    // balance.
    if (amount > balance + 1e-9) return fieldFailure(422, "余额不足", "amount");
    // All refusals are behind us, so a refused request leaves the balance and both record lists
    // untouched. Money is kept as text with two decimals: "50.00" less 20 becomes "30.00".
    u.balance = twoDecimals(balance - amount);
    std::string now = standinNow();
    auto& withdrawals = records_[email]["withdraw"];
    withdrawals.insert(withdrawals.begin(), wire::Json{{"amount", twoDecimals(amount)},
                                                       {"fee", twoDecimals(amount * kWithdrawalFeePercent / 100)},
                                                       {"address", u.walletAddress},
                                                       {"status", 0},
                                                       {"remark", ""},
                                                       {"created_at", now}});
    // The matching entry in the balance log has a negative amount, the balance after the deduction
    // and the same time as the withdrawal.
    auto& log = records_[email]["balance"];
    log.insert(log.begin(), wire::Json{{"amount", "-" + twoDecimals(amount)}, {"balance", u.balance},
                                       {"remark", "提现申请"}, {"created_at", now}});
    return ok(wire::Json{{"balance", u.balance}});
  });

  // Serves the same list as user/records/balance.
  route("user/balance_log", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    return ok(page(records_[email]["balance"], c.query));
  });

  for (std::string kind : {"orders", "invitees", "rewards", "balance", "withdraw"}) {
    // kind is captured by value because the loop variable is gone by the time a request arrives.
    route("user/records/" + kind, [this, kind](const AccountCall& c) {
      std::string email;
      if (auto refused = requireSignIn(c, email)) return *refused;
      std::lock_guard lock(mu_);
      if (kind != "orders") return ok(page(records_[email][kind], c.query));
      std::vector<wire::Json> orders;
      // Orders are read from the back of orders_, so the last one added comes first, as in the
      // other record pages. They are filtered before paging, so total counts this account's orders
      // alone.
      for (auto it = orders_.rbegin(); it != orders_.rend(); ++it)
        if (it->email == email)
          orders.push_back(wire::Json{{"order_no", it->orderNo}, {"name", it->name}, {"amount", it->amount},
                                      {"status", it->status}, {"created_at", it->createdAt}, {"pay_time", it->payTime},
                                      {"pay_type", standinPayType(it->method)}});
      return ok(page(orders, c.query));
    });
  }

  // Needs no sign-in and leaves out the content, which article/show delivers for one id.
  route("article/list", [this](const AccountCall&) {
    std::lock_guard lock(mu_);
    wire::Json list = wire::Json::array();
    for (const auto& a : articles_) list.push_back(wire::Json{{"id", a.id}, {"title", a.title}});
    return ok(list);
  });

  route("article/show", [this](const AccountCall& c) {
    auto id = c.query.find("id");
    std::lock_guard lock(mu_);
    // Ids are compared as text, so "01" does not find article 1. A missing id ends in the same 404
    // as an unknown one.
    for (const auto& a : articles_)
      if (id != c.query.end() && std::to_string(a.id) == id->second)
        return ok(wire::Json{{"id", a.id}, {"title", a.title}, {"content", a.content},
                             {"created_at", a.createdAt}, {"updated_at", a.updatedAt}});
    return envelope(404, "文章不存在");
  });

  route("user/ticket", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::string title = text(c.body, "title"), content = text(c.body, "content");
    if (title.empty()) return fieldFailure(422, "请填写标题", "title");
    if (content.empty()) return fieldFailure(422, "请填写内容", "content");
    // No lock is held here because addTicket() takes mu_ itself.
    return ok(wire::Json{{"id", addTicket(email, title, content)}});
  });

  route("user/tickets", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    std::vector<wire::Json> mine;
    // addTicket() appends, so walking backwards puts the newest ticket first.
    for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) {
      if (it->email != email) continue;
      wire::Json t{{"id", it->id}, {"title", it->title}, {"content", it->content},
                   {"status", it->status}, {"created_at", it->createdAt}};
      // The reply fields are absent, not empty, until there is a reply.
      if (!it->reply.empty()) {
        t["reply"] = it->reply;
        t["replied_at"] = it->repliedAt;
      }
      mine.push_back(t);
    }
    return ok(page(mine, c.query));
  });
}

}  // namespace testsupport
