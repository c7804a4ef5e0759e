/*
 * Registers the account endpoints as rows for acctEndpoint. Each row names the account-service
 * call and, where needed, a prepare step that trims and checks the page's input or completes the
 * call's path. A prepare step returns a refusal, or an empty optional when it has no objection.
 * Most rows start from passThrough, some of them changed before they are registered; the
 * invitation and check-in rows are written out with an answer step of their own.
 */
#include "core/control/member_routes.h"

#include <algorithm>
#include <regex>

#include "core/apicache/address.h"
#include "core/control/account_reply.h"
#include "lib/base/query.h"

namespace core {

namespace {

struct bindInviteReq {
  std::string Code;
  static constexpr auto jsonFields() { return std::tuple{wire::field("code", &bindInviteReq::Code)}; }
};

struct withdrawAddressReq {
  std::string Address, Password;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("address", &withdrawAddressReq::Address),
                      wire::field("password", &withdrawAddressReq::Password)};
  }
};

struct withdrawApplyReq {
  std::string Amount;
  static constexpr auto jsonFields() { return std::tuple{wire::field("amount", &withdrawApplyReq::Amount)}; }
};

struct ticketReq {
  std::string Content;
  std::string Platform;  // always "mac"
  std::string Title;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("content", &ticketReq::Content), wire::field("platform", &ticketReq::Platform),
                      wire::field("title", &ticketReq::Title)};
  }
};

struct checkinData {
  std::string ExpireTime;
  static constexpr auto jsonFields() { return std::tuple{wire::field("expire_time", &checkinData::ExpireTime)}; }
};

// "?page=P&size=S" from the request's query: 1 and 10 unless given as numbers above 0.
std::string paging(const Request& req) {
  // Each value falls back on its own: "page=3" without a size gives "?page=3&size=10".
  return "?page=" + std::to_string(base::pagingValue(req.query, "page", 1)) +
         "&size=" + std::to_string(base::pagingValue(req.query, "size", 10));
}

// The endpoints whose data goes to the page as it came: their own checks first, then the sign-in
// is required; 301 ends the session, failures name their input.
template <class In = NoBody>
AcctRow<In> passThrough(std::string_view method, std::string path) {
  // Returned by value, so a caller can set prepare or bodyLimit on its own copy without touching
  // another endpoint's row.
  return AcctRow<In>{.call = {method, std::move(path)}, .checksFirst = true};
}

// The unnamed auto parameter makes this a template over the body type, so one function serves rows
// with and without a body; the rows name the type, as in objectAnswer<NoBody>.
wire::Json objectAnswer(wire::Json& data, const auto&, const AcctCallSite&) { return objectOrNull(data); }

}  // namespace

bool isTRC20Address(std::string_view address) {
  static const std::regex pattern(trc20Pattern.begin(), trc20Pattern.end());
  return std::regex_match(address.begin(), address.end(), pattern);
}

void registerMemberRoutes(Router& r, const MemberDeps& d) {
  AcctCtx ctx{d.config, d.acct};
  r.anyAccount("/v1/acct/invite", acctEndpoint(ctx, AcctRow<NoBody>{.call = {"GET", "user/invite"},
                                                                    .rules = {On301::ClearSession, false},
                                                                    .answer = objectAnswer<NoBody>}));
  r.postAccount("/v1/acct/bind_invite",
                acctEndpoint(ctx, AcctRow<bindInviteReq>{.call = {"POST", "user/bind_invite"},
                                                         .prepare =
                                                             [](bindInviteReq& b, const Request&, AcctEndpoint&) {
                                                               // Trimmed before the test, so a code of nothing but
                                                               // spaces counts as missing. The body is a reference:
                                                               // the trimmed text replaces what the page sent.
                                                               b.Code = trimSpace(b.Code);
                                                               return refuseIf(b.Code.empty(), "请输入邀请码", "code");
                                                             },
                                                         .answer = objectAnswer<bindInviteReq>}));
  r.postAccount(
      "/v1/acct/checkin",
      acctEndpoint(ctx,
                   AcctRow<NoBody, checkinData>{
                       .call = {"POST", "user/checkin"},
                       .rules = {On301::ClearSession, false},
                       .answer = [](checkinData& data, const NoBody&, const AcctCallSite&) {
                         // Without an expiry time the answer is an empty Json value, not an object
                         // holding an empty string.
                         return data.ExpireTime.empty() ? wire::Json() : toJson({{"expire_time", data.ExpireTime}});
                       }}));
  r.anyAccount("/v1/acct/withdraw", acctEndpoint(ctx, passThrough("GET", "user/withdraw")));
  auto address = passThrough<withdrawAddressReq>("POST", "user/withdraw/address");
  address.prepare = [](withdrawAddressReq& b, const Request&, AcctEndpoint&) {
    b.Address = trimSpace(b.Address);
    // The address is judged first, so when both inputs are bad the refusal names "address". Going
    // through refuseIf(true, ...) gives both returns the same type, which the lambda's deduced
    // return type requires.
    if (!isTRC20Address(b.Address)) return refuseIf(true, "请填写正确的 TRC20 地址（T 开头，34 位）", "address");
    // The password is not trimmed, unlike the address: spaces can be part of it.
    return refuseIf(b.Password.empty(), "请输入登录密码", "password");
  };
  r.anyAccount("/v1/acct/withdraw_address", acctEndpoint(ctx, address));
  // Any text is sent as it is: the service, not the client, decides what an amount is.
  auto apply = passThrough<withdrawApplyReq>("POST", "user/withdraw/apply");
  apply.prepare = [](withdrawApplyReq& b, const Request&, AcctEndpoint&) {
    b.Amount = trimSpace(b.Amount);
    return refuseIf(b.Amount.empty(), "请输入提现金额", "amount");
  };
  r.anyAccount("/v1/acct/withdraw_apply", acctEndpoint(ctx, apply));
  r.anyAccount("/v1/acct/balance_log", acctEndpoint(ctx, passThrough("GET", "user/balance_log")));
  // Only a known kind reaches the path: the page's text never chooses where the call goes.
  auto records = passThrough("GET", "user/records/");
  records.prepare = [](NoBody&, const Request& req, AcctEndpoint& call) {
    std::string kind = base::queryValue(req.query, "kind").value_or("");
    bool known = std::find(recordKinds.begin(), recordKinds.end(), kind) != recordKinds.end();
    // The row's path ends in a slash and is completed here: "kind=orders&page=2" gives
    // "user/records/orders?page=2&size=10". Appending relies on call.path holding the row's bare
    // path at the start of each request; otherwise the endings would pile up. The kind needs no
    // escaping because it equals an entry of recordKinds.
    if (known) call.path += kind + paging(req);
    return refuseIf(!known, "未知的记录类型", "");
  };
  r.anyAccount("/v1/acct/records", acctEndpoint(ctx, records));
  r.anyAccount("/v1/acct/articles", acctEndpoint(ctx, passThrough("GET", "article/list")));
  auto article = passThrough("GET", "article/show");
  article.prepare = [](NoBody&, const Request& req, AcctEndpoint& call) {
    std::string id = trimSpace(base::queryValue(req.query, "id").value_or(""));
    // The id is free text from the page, so it is escaped; a raw "&" in it would begin another
    // parameter. With an empty id the path is extended as well, but the refusal below is returned.
    call.path += "?id=" + base::queryEscape(id);
    return refuseIf(id.empty(), "文章不存在", "");
  };
  r.anyAccount("/v1/acct/article", acctEndpoint(ctx, article));
  auto ticket = passThrough<ticketReq>("POST", "user/ticket");
  // Replaces the row's own limit, as a ticket's text may be longer than other bodies.
  ticket.bodyLimit = kMaxTicketBody;
  ticket.prepare = [](ticketReq& b, const Request&, AcctEndpoint&) {
    b.Title = trimSpace(b.Title);
    b.Content = trimSpace(b.Content);
    // Overwrites any platform the page sent along.
    b.Platform = "mac";
    if (b.Title.empty()) return refuseIf(true, "请填写标题", "title");
    return refuseIf(b.Content.empty(), "请填写内容", "content");
  };
  r.postAccount("/v1/acct/ticket", acctEndpoint(ctx, ticket));
  auto tickets = passThrough("GET", "user/tickets");
  tickets.prepare = [](NoBody&, const Request& req, AcctEndpoint& call) {
    call.path += paging(req);
    // Nothing to refuse here: a missing or unusable page or size has already become 1 or 10 in
    // paging.
    return std::optional<LocalRefusal>();
  };
  r.anyAccount("/v1/acct/tickets", acctEndpoint(ctx, tickets));
}

}  // namespace core
