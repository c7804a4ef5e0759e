// The reply pattern every account endpoint shares: {"ok": true, "code": 200, "msg": "ok",
// "data": D} on success, {"ok": false, "code": 0, "msg": M, "field": F} on failure, and what a
// call's outcome turns into.
#pragma once

#include <string>

#include "core/account/client.h"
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

// For an outcome other than code 200, writes the failure reply and returns true; for code 200
// writes nothing and returns false. `token` is the one the call was made with.
bool writeAcctFailure(ConfigStore& config, Reply& rep, const AcctResult& r, AcctRules rules, const std::string& token);

// The pass-through of endpoints whose data goes to the page unchanged: sign-in required, the
// call on the client without cookies with the token, 301 clears the session, failures report
// their field.
// `cancel` ends the call when the page has gone.
void acctProxy(ConfigStore& config, const acctClient& acct, Reply& rep, std::string_view method, std::string_view path,
               const std::optional<wire::Json>& body, const httpc::CancellerPtr& cancel);

}  // namespace core
