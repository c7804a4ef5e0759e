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
  std::string Title, Content;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("title", &ticketReq::Title), wire::field("content", &ticketReq::Content)};
  }
};

struct checkinData {
  std::string ExpireTime;
  static constexpr auto jsonFields() { return std::tuple{wire::field("expire_time", &checkinData::ExpireTime)}; }
};

// "?page=P&size=S" from the request's query: 1 and 10 unless given as numbers above 0.
std::string paging(const Request& req) {
  return "?page=" + std::to_string(base::pagingValue(req.query, "page", 1)) +
         "&size=" + std::to_string(base::pagingValue(req.query, "size", 10));
}

void acctInviteHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  wire::Json data;
  auto r = d.acct.call(false, "GET", "user/invite", token, std::nullopt, data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::ClearSession, false}, token)) return;
  acctOK(rep, objectOrNull(data));
}

void acctBindInviteHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  std::string code = trimSpace(decodeFirst<bindInviteReq>(req).Code);
  if (code.empty()) return acctFail(rep, "请输入邀请码", "code");
  wire::Json data;
  auto r = d.acct.call(false, "POST", "user/bind_invite", token, toJson({{"code", code}}), data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::ClearSession, true}, token)) return;
  acctOK(rep, objectOrNull(data));
}

void acctCheckinHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  checkinData data;
  auto r = d.acct.call(false, "POST", "user/checkin", token, std::nullopt, data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::ClearSession, false}, token)) return;
  acctOK(rep, data.ExpireTime.empty() ? wire::Json() : toJson({{"expire_time", data.ExpireTime}}));
}

void acctWithdrawAddressHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  auto body = decodeFirst<withdrawAddressReq>(req);
  std::string address = trimSpace(body.Address);
  if (!isTRC20Address(address)) return acctFail(rep, "请填写正确的 TRC20 地址（T 开头，34 位）", "address");
  if (body.Password.empty()) return acctFail(rep, "请输入登录密码", "password");
  acctProxy(d.config, d.acct, rep, "POST", "user/withdraw/address",
            toJson({{"address", address}, {"password", body.Password}}), req.hangUp);
}

void acctWithdrawApplyHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  // Any text is sent as it is: the service, not the client, decides what an amount is.
  std::string amount = trimSpace(decodeFirst<withdrawApplyReq>(req).Amount);
  if (amount.empty()) return acctFail(rep, "请输入提现金额", "amount");
  acctProxy(d.config, d.acct, rep, "POST", "user/withdraw/apply", toJson({{"amount", amount}}), req.hangUp);
}

void acctRecordsHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  // Only a known kind reaches the path: the page's text never chooses where the call goes.
  std::string kind = base::queryValue(req.query, "kind").value_or("");
  if (std::find(recordKinds.begin(), recordKinds.end(), kind) == recordKinds.end())
    return acctFail(rep, "未知的记录类型");
  acctProxy(d.config, d.acct, rep, "GET", "user/records/" + kind + paging(req), std::nullopt, req.hangUp);
}

void acctArticleHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  std::string id = trimSpace(base::queryValue(req.query, "id").value_or(""));
  if (id.empty()) return acctFail(rep, "文章不存在");
  acctProxy(d.config, d.acct, rep, "GET", "article/show?id=" + base::queryEscape(id), std::nullopt, req.hangUp);
}

void acctTicketHandler(const MemberDeps& d, const Request& req, Reply& rep) {
  auto body = decodeFirst<ticketReq>(req, kMaxTicketBody);
  std::string title = trimSpace(body.Title);
  std::string content = trimSpace(body.Content);
  if (title.empty()) return acctFail(rep, "请填写标题", "title");
  if (content.empty()) return acctFail(rep, "请填写内容", "content");
  acctProxy(d.config, d.acct, rep, "POST", "user/ticket",
            toJson({{"content", content}, {"platform", "mac"}, {"title", title}}), req.hangUp);
}

}  // namespace

bool isTRC20Address(std::string_view address) {
  static const std::regex pattern(trc20Pattern.begin(), trc20Pattern.end());
  return std::regex_match(address.begin(), address.end(), pattern);
}

void registerMemberRoutes(Router& r, const MemberDeps& d) {
  auto proxyGet = [d](std::string path) {
    return
        [d, path](const Request& q, Reply& p) { acctProxy(d.config, d.acct, p, "GET", path, std::nullopt, q.hangUp); };
  };
  r.anyAccount("/v1/acct/invite", [d](const Request& q, Reply& p) { acctInviteHandler(d, q, p); });
  r.postAccount("/v1/acct/bind_invite", [d](const Request& q, Reply& p) { acctBindInviteHandler(d, q, p); });
  r.postAccount("/v1/acct/checkin", [d](const Request& q, Reply& p) { acctCheckinHandler(d, q, p); });
  r.anyAccount("/v1/acct/withdraw", proxyGet("user/withdraw"));
  r.anyAccount("/v1/acct/withdraw_address", [d](const Request& q, Reply& p) { acctWithdrawAddressHandler(d, q, p); });
  r.anyAccount("/v1/acct/withdraw_apply", [d](const Request& q, Reply& p) { acctWithdrawApplyHandler(d, q, p); });
  r.anyAccount("/v1/acct/balance_log", proxyGet("user/balance_log"));
  r.anyAccount("/v1/acct/records", [d](const Request& q, Reply& p) { acctRecordsHandler(d, q, p); });
  r.anyAccount("/v1/acct/articles", proxyGet("article/list"));
  r.anyAccount("/v1/acct/article", [d](const Request& q, Reply& p) { acctArticleHandler(d, q, p); });
  r.postAccount("/v1/acct/ticket", [d](const Request& q, Reply& p) { acctTicketHandler(d, q, p); });
  r.anyAccount("/v1/acct/tickets", [d](const Request& q, Reply& p) {
    acctProxy(d.config, d.acct, p, "GET", "user/tickets" + paging(q), std::nullopt, q.hangUp);
  });
}

}  // namespace core
