/*
 * Tests a link by parsing it, starts the browser through the platform layer, and answers an
 * account-style success or failure depending on whether that start returned an error.
 */
#include "core/control/links.h"

#include "core/apicache/address.h"
#include "core/control/account_reply.h"
#include "platform/system.h"

namespace core {

bool safeHTTPURL(std::string_view text) {
  auto u = parseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

base::Error openURL(const std::string& url) { return platform::openURL(url); }

void openAndAnswer(Reply& rep, const std::string& url) {
  if (auto err = openURL(url)) return acctFail(rep, kNoBrowser + err.message());
  acctOK(rep, toJson({{"opened", true}, {"url", url}}));
}

}  // namespace core
