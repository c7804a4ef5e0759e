// The reply pattern every account endpoint shares: {"ok": true, "code": 200, "msg": "ok",
// "data": D} on success, {"ok": false, "code": 0, "msg": M, "field": F} on failure, and what a
// call's outcome turns into.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/account/client.h"
#include "core/account/endpoint.h"
#include "core/account/session.h"
#include "core/config/config_store.h"
#include "core/control/http.h"

namespace core {

inline void acctOK(Reply& rep, wire::Json data) { writeJSON(rep, envelopeOK(std::move(data))); }
inline void acctFail(Reply& rep, const std::string& msg, const std::string& field = "") {
  writeJSON(rep, envelopeFail(msg, field));
}

// The most of a request body the shop and member endpoints read (a ticket: kMaxTicketBody).
inline constexpr size_t kAcctBodyLimit = 4096;

// The request's members from the first JSON value within the first `limit` bytes of its body.
// A missing, cut-off or malformed body leaves them empty; a member of the wrong type keeps its
// default.
template <class T>
T decodeFirst(const Request& req, size_t limit = kAcctBodyLimit) {
  T body;
  if (req.bodyTooLarge) return body;
  (void)wire::unmarshalFirst(std::string_view(req.body).substr(0, limit), body);
  return body;
}

// `data` when it is an object, else null: what the page gets from endpoints that pass on an
// object of the service.
inline wire::Json objectOrNull(const wire::Json& data) { return data.is_object() ? data : wire::Json(); }

// What an endpoint does with code 301 (the sign-in is no longer valid).
enum class On301 {
  ClearSession,  // the session is cleared and saved, the reply says the sign-in expired
  MessageOnly,   // the reply says the sign-in expired; nothing is cleared
  AsFailure,     // like any other failure code
};

struct AcctRules {
  On301 on301 = On301::AsFailure;
  bool reportsField = false;  // failures name the input they concern ("field" of the data)
};

// Writes the failure reply for the error of a call made with `token`: the service could not be
// reached ("无法连接账号服务: " and the error), the sign-in is no longer valid (as `rules` say),
// or the service refused (its message, and the input it names when the endpoint reports one).
void writeAcctFailure(ConfigStore& config, Reply& rep, const base::Error& err, AcctRules rules,
                      const std::string& token);

// ---- account endpoints as rows -------------------------------------------------------------

// A request the endpoint refuses before calling: the message and the input it names.
struct LocalRefusal {
  std::string msg;
  std::string field;
};

// A failure naming the input, when `bad`: what a row's local check returns.
inline std::optional<LocalRefusal> refuseIf(bool bad, const char* msg, const char* field) {
  if (bad) return LocalRefusal{msg, field};
  return std::nullopt;
}

// One control endpoint that calls the account service, declared as the ways endpoints differ:
// the service's endpoint, whether a sign-in is needed, what 301 does, whether failures name
// their input, how much of the page's body is read, the local checks, and what the page gets.
// The page's request record `In` is what is sent (NoBody: nothing); `prepare` may tidy it
// (trim a text, fill in a fixed member) and name the path the request asks for.
// What an answer may need besides the data: the page's request and the token the call went with.
struct AcctCallSite {
  const Request& req;
  const std::string& token;
};

// Whether an endpoint needs the sign-in: without a token, Required answers "未登录" and asks
// nothing; Optional asks without one; None never sends the token.
enum class SignIn { Required, Optional, None };

template <class In = NoBody, class Out = wire::Json>
struct AcctRow {
  AcctEndpoint call;
  SignIn signIn = SignIn::Required;
  AcctRules rules{On301::ClearSession, true};
  size_t bodyLimit = kAcctBodyLimit;  // of the page's body; 0: the whole body, as JSON
  std::function<std::optional<LocalRefusal>(In&, const Request&, AcctEndpoint&)> prepare;
  bool checksFirst = false;  // `prepare` runs before the sign-in is asked for (the pass-throughs)
  // The page's data out of the service's (and what a success changes); empty: the data as it is.
  std::function<wire::Json(Out&, const In&, const AcctCallSite&)> answer;
};

// What every account endpoint works with.
struct AcctCtx {
  ConfigStore& config;
  const AcctClient& acct;
};

template <class In, class Out>
Handler acctEndpoint(AcctCtx ctx, AcctRow<In, Out> row) {
  return [ctx, row = std::move(row)](const Request& req, Reply& rep) {
    std::string token = ctx.config.current().APIToken;
    bool signedOut = row.signIn == SignIn::Required && token.empty();
    if (signedOut && !row.checksFirst) return acctFail(rep, kNotSignedIn);
    In in{};
    if constexpr (!std::is_same_v<In, NoBody>) {
      if (row.bodyLimit == 0)
        (void)req.decodeBody(in);
      else
        in = decodeFirst<In>(req, row.bodyLimit);
    }
    AcctEndpoint call = row.call;
    if (row.prepare) {
      if (auto refused = row.prepare(in, req, call)) return acctFail(rep, refused->msg, refused->field);
    }
    if (signedOut) return acctFail(rep, kNotSignedIn);
    std::string sent = row.signIn == SignIn::None ? std::string() : token;
    auto r = ctx.acct.request<Out>(call, sent, in, req.hangUp());
    if (!r) return writeAcctFailure(ctx.config, rep, r.error(), row.rules, token);
    if (row.answer) return acctOK(rep, row.answer(*r, in, AcctCallSite{req, token}));
    if constexpr (std::is_same_v<Out, wire::Json>)
      acctOK(rep, std::move(*r));
    else
      acctOK(rep, wire::encodeValue(*r));
  };
}

}  // namespace core
