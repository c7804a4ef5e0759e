/*
 * Turns a failed account call into the page's failure reply, testing for an expired sign-in first,
 * then for a refusal, and treating whatever is left as an unreachable service.
 */
#include "core/control/account_reply.h"

namespace core {

void writeAcctFailure(ConfigStore& config, Reply& rep, const base::Error& err, AcctRules rules,
                      const std::string& token) {
  if (err.is(errSignedOut()) && rules.on301 != On301::AsFailure) {
    if (rules.on301 == On301::ClearSession) clearSessionOf(config, token);
    return acctFail(rep, kSignInExpired);
  }
  if (const Refusal* refused = refusalOf(err))
    return acctFail(rep, err.message(), rules.reportsField ? refused->field : "");
  acctFail(rep, unreachableMsg(err));
}

}  // namespace core
