#include "core/control/account_reply.h"

namespace core {

std::string unreachableMsg(const base::Error& err) { return "无法连接账号服务: " + err.message(); }

BASE_FIXED_ERROR(errAccountLaneFull, "too many account requests at once")

void clearSession(ConfigStore& config) {
  config.change([](Config& c) {
    c.APIToken.clear();
    c.APIEmail.clear();
  });
}

void clearSessionOf(ConfigStore& config, const std::string& token) {
  config.change([&](Config& c) {
    if (c.APIToken != token) return;
    c.APIToken.clear();
    c.APIEmail.clear();
  });
}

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
