/*
 * Asks the account service on each tick whether the sign-in token still holds, and forces a
 * sign-out when it does not. check() works on its own copy of the token, since the configured one
 * may change during the blocking call, and passes that copy on to kickOut(). msg_ then carries the
 * outcome to kickedMsg().
 */
#include "core/session/session_watch.h"

#include "core/account/endpoint.h"
#include "core/account/session.h"
#include "lib/base/log.h"

namespace core {

SessionWatch::SessionWatch(ConfigStore& config, const AcctClient& acct, Connection& connection)
    : config_(config), acct_(acct), connection_(connection) {}

void SessionWatch::start(net::Executor ex, std::chrono::milliseconds period) {
  ticker_.start(std::move(ex), period, [this] { check(); });
}

void SessionWatch::stop() {
  stopped_.store(true);
  ticker_.stop();
}

void SessionWatch::check() {
  if (stopped_.load()) return;
  std::string token = config_.current().APIToken;
  if (token.empty()) return;
  auto r = acct_.request<NoData>({"GET", "user/info"}, token);  // the user record is not needed
  // The answer is about the token sent: a sign-in that replaced it meanwhile stands.
  if (r || !r.error().is(errSignedOut()) || config_.current().APIToken != token || stopped_.load()) return;
  kickOut(token);
}

void SessionWatch::kickOut(const std::string& token) {
  base::logf("session: token revoked (logged in elsewhere), disconnecting");
  connection_.disconnectNow();
  clearSessionOf(config_, token);
  // Set after the token is cleared: earlier, a kickedMsg() call would still find the old token and
  // erase the message.
  std::lock_guard lock(mu_);
  msg_ = kKickedMessage;
}

std::string SessionWatch::kickedMsg() {
  std::lock_guard lock(mu_);
  if (!config_.current().APIToken.empty()) msg_.clear();
  return msg_;
}

}  // namespace core
