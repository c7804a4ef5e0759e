#include "core/control/account_reply.h"

namespace core {

bool writeAcctFailure(ConfigStore& config, Reply& rep, const AcctResult& r, AcctRules rules, const std::string& token) {
  if (r.err) {
    acctFail(rep, unreachableMsg(r.err));
    return true;
  }
  if (r.code == 200) return false;
  if (r.code == 301 && rules.on301 != On301::AsFailure) {
    if (rules.on301 == On301::ClearSession) clearSessionOf(config, token);
    acctFail(rep, kSignInExpired);
    return true;
  }
  acctFail(rep, r.msg, rules.reportsField ? splitField(r.data) : "");
  return true;
}

void acctProxy(ConfigStore& config, const acctClient& acct, Reply& rep, std::string_view method, std::string_view path,
               const std::optional<wire::Json>& body, const httpc::CancellerPtr& cancel) {
  std::string token = config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  wire::Json data;
  auto r = acct.call(false, method, path, token, body, data, cancel);
  if (writeAcctFailure(config, rep, r, AcctRules{On301::ClearSession, true}, token)) return;
  acctOK(rep, data);
}

}  // namespace core
