#include "tests/page/world_control_account.h"

#include <map>
#include <stdexcept>
#include <string>

#include "lib/base/json.h"
#include "tests/page/page_world.h"
#include "tests/support/http_query.h"

namespace pagetest {

namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using wire::Json;

using testsupport::replyJson;
HttpReply done() { return replyJson({{"ok", true}}); }

// Accepts JSON of whatever kind, so the callers check for an object or a list themselves. An empty
// body is not JSON and throws too.
Json body(const HttpRequest& r) {
  auto parsed = wire::parse(r.body);
  if (!parsed) throw std::runtime_error("the body is not JSON: " + parsed.error().message());
  return *parsed;
}

// A member the action needs, of the given kind.
const Json& need(const Json& j, const char* key, bool (Json::*is)() const noexcept, const char* kind) {
  // The order of the checks matters: j is const, so indexing cannot add a missing key and may only
  // happen once contains has confirmed it. The result refers into j, which must outlive its use.
  if (!j.is_object() || !j.contains(key) || !(j[key].*is)())
    throw std::runtime_error(std::string("the body needs \"") + key + "\" (" + kind + ")");
  return j[key];
}
std::string text(const Json& j, const char* key) { return need(j, key, &Json::is_string, "text").get<std::string>(); }
int64_t integer(const Json& j, const char* key) {
  return need(j, key, &Json::is_number_integer, "integer").get<int64_t>();
}
// Unlike text, this never complains: a member of another kind, such as a number, reads as "" just
// like an absent one.
std::string textOr(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Leaves out the password, and adds the invite code and wallet address, which the service's own
// user/info reply does not carry.
Json userFacts(const testsupport::StandinUser& u) {
  return {{"id", u.id},
          {"email", u.email},
          {"invite_code", u.inviteCode},
          {"balance", u.balance},
          {"is_vip", u.isVIP},
          {"expire_time", u.expireTime},
          {"expire_time_vip", u.expireTimeVIP},
          {"checked_today", u.checkedToday},
          {"invite_bound", u.inviteBound},
          {"wallet_address", u.walletAddress}};
}

// Checks every member first, so a bad body changes nothing; changes only the members given.
void changeUser(PageWorld& w, const Json& b) {
  if (!b.is_object()) throw std::runtime_error("the body must be an object");
  std::optional<std::string> balance, expireVIP;
  std::optional<double> discount, discountSet;
  std::optional<int64_t> vip;
  // Walks the members that were sent, not a list of known ones, so a misspelt name is refused and
  // not silently ignored.
  for (const auto& [key, value] : b.items()) {
    if (key == "balance")
      balance = text(b, "balance");
    else if (key == "first_discount")
      discount = need(b, "first_discount", &Json::is_number, "number").get<double>();
    else if (key == "first_discount_set")
      discountSet = need(b, "first_discount_set", &Json::is_number, "number").get<double>();
    else if (key == "is_vip")
      vip = integer(b, "is_vip");
    else if (key == "expire_time_vip")
      expireVIP = text(b, "expire_time_vip");
    else
      throw std::runtime_error("no such member of the user: " + key);
  }
  w.account().updateUser(w.email(), [&](testsupport::StandinUser& u) {
    if (balance) u.balance = *balance;
    if (discount) u.firstDiscount = *discount;
    if (discountSet) u.firstDiscountSet = *discountSet;
    if (vip) u.isVIP = *vip;
    if (expireVIP) u.expireTimeVIP = *expireVIP;
  });
}

// Builds the whole list before the caller hands it over, so one bad plan throws and the earlier
// plans stay in place. An empty list is accepted and leaves the shop with no plans.
std::vector<testsupport::StandinPlan> plansOf(const Json& b) {
  if (!b.is_array()) throw std::runtime_error("the body must be a list of plans");
  std::vector<testsupport::StandinPlan> out;
  for (const auto& p : b)
    out.push_back({integer(p, "id"), text(p, "name"), text(p, "price"), integer(p, "day"), textOr(p, "tag"),
                   textOr(p, "tag_color")});
  return out;
}

// Works like plansOf: id, title and content are required, while the two times fall back to "".
std::vector<testsupport::StandinArticle> articlesOf(const Json& b) {
  if (!b.is_array()) throw std::runtime_error("the body must be a list of articles");
  std::vector<testsupport::StandinArticle> out;
  for (const auto& a : b)
    out.push_back(
        {integer(a, "id"), text(a, "title"), text(a, "content"), textOr(a, "created_at"), textOr(a, "updated_at")});
  return out;
}

}  // namespace

std::optional<HttpReply> handleAccountControl(PageWorld& w, const HttpRequest& r) {
  bool post = r.method == "POST", get = r.method == "GET";
  auto q = testsupport::queryMembers(r.target);
  auto& svc = w.account();
  if (r.path == "/desktop/opened" && get) {
    Json links = Json::array();
    for (const auto& l : w.openedLinks()) links.push_back(l);
    return replyJson({{"links", links}});
  }
  if (r.path == "/node" && post) {
    auto b = body(r);
    std::optional<std::string> name;
    std::optional<int64_t> port;
    // A member that is present must have the right kind, so a port sent as text throws and is not
    // skipped. Both are read before changeNode, so a bad port cannot leave the name already
    // changed.
    if (b.is_object() && b.contains("name")) name = text(b, "name");
    if (b.is_object() && b.contains("port")) port = integer(b, "port");
    if (!name && !port) throw std::runtime_error("the body needs \"name\" or \"port\"");
    bool found = w.changeNode(q["node"], [&](testsupport::StandinProduct& p) {
      if (name) p.name = *name;
      if (port) p.port = *port;
    });
    if (!found) return replyJson({{"error", "no such node: " + q["node"]}}, 404);
    return done();
  }
  if (r.path == "/account/token" && get) return replyJson({{"token", svc.tokenOf(w.email())}});
  if (r.path == "/account" && get) return replyJson(userFacts(*svc.user(w.email())));
  if (r.path == "/account" && post) {
    changeUser(w, body(r));
    return done();
  }
  if (r.path == "/account/users" && post) {
    auto b = body(r);
    std::string email = text(b, "email");
    // addUser would take over an existing entry and give it a new id and password, so a known
    // address has to be refused first.
    if (svc.user(email)) throw std::runtime_error("there is already an account " + email);
    svc.addUser(email, text(b, "password"));
    return replyJson({{"invite_code", svc.inviteCodeOf(email)}});
  }
  if (r.path == "/account/verification" && post) {
    auto b = body(r);
    svc.setVerification(need(b, "register", &Json::is_boolean, "true or false").get<bool>(),
                        need(b, "login", &Json::is_boolean, "true or false").get<bool>());
    return done();
  }
  // An address that was sent no code gets an empty "code", not an error.
  if (r.path == "/account/code" && get) return replyJson({{"code", svc.codeSentTo(q["email"])}});
  if (r.path == "/account/new_day" && post) {
    svc.newDay();
    return done();
  }
  if (r.path == "/account/orders" && post) {
    int64_t count = integer(body(r), "count");
    // Both ends are allowed: 1 and 1000 pass, 0 and 1001 throw. Checking the 64-bit value first
    // also keeps the cast to int below from cutting it short.
    if (count < 1 || count > 1000) throw std::runtime_error("count must be 1 to 1000");
    Json numbers = Json::array();
    for (const auto& n : w.addPaidOrders(static_cast<int>(count))) numbers.push_back(n);
    return replyJson({{"orders", numbers}});
  }
  if (r.path == "/account/orders" && get) {
    Json list = Json::array();
    // ordersOf gives the oldest first, and inserting each at the front turns that round: orders 1,
    // 2, 3 are sent as 3, 2, 1.
    for (const auto& o : svc.ordersOf(w.email()))
      list.insert(list.begin(),
                  Json{{"order_no", o.orderNo}, {"status", o.status}, {"amount", o.amount}, {"method", o.method}});
    return replyJson({{"orders", list}});
  }
  if (r.path == "/account/pay" && post) {
    if (!svc.payOrder(q["order"])) return replyJson({{"error", "no pending order " + q["order"]}}, 404);
    return done();
  }
  if (r.path == "/account/records" && post) {
    auto b = body(r);
    std::string kind = text(b, "kind");
    // An unknown kind is refused here, since a record stored under a misspelt name would sit in a
    // list of its own.
    if (kind != "invitees" && kind != "withdraw" && kind != "rewards" && kind != "balance")
      throw std::runtime_error("no such kind of record: " + kind);
    // The list is checked before the loop, so a body without one adds nothing. The reference
    // points into b, which therefore has to stay a named variable.
    const Json& records = need(b, "records", &Json::is_array, "list");
    for (const auto& rec : records) svc.addRecord(w.email(), kind, rec);
    return done();
  }
  if (r.path == "/account/plans" && post) {
    svc.setPlans(plansOf(body(r)));
    return done();
  }
  if (r.path == "/account/articles" && post) {
    svc.setArticles(articlesOf(body(r)));
    return done();
  }
  if (r.path == "/account/ticket_reply" && post) {
    auto b = body(r);
    svc.replyTicket(integer(b, "id"), text(b, "reply"));
    return done();
  }
  return std::nullopt;
}

}  // namespace pagetest
