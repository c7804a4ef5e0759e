// The session watch: notices that the sign-in token was revoked (the account signed in on
// another device), then disconnects, signs out and keeps a message for the page until the next
// sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/connect/connection.h"
#include "lib/net/ticker.h"

namespace core {

inline constexpr std::chrono::milliseconds kSessionCheckPeriod = std::chrono::seconds(30);
inline constexpr const char* kKickedMessage = "账号已在其他设备登录，本机已断开连接并退出登录";

class SessionWatch {
 public:
  SessionWatch(ConfigStore& config, const AcctClient& acct, Connection& connection);

  // Starts the ticker on `ex`: one check per period, the first one period after the start.
  void start(net::Executor ex, std::chrono::milliseconds period = kSessionCheckPeriod);
  // Shut-down: the ticker ends and later checks do nothing; a check in progress is not waited
  // for (its call is abandoned when the account client stops).
  void stop();

  // One check (checkSession), blocking. Signed out: nothing. Else GET "user/info" with the
  // token; a code 301 while that token is still the one in use means a forced sign-out. An
  // unreachable service or any other code changes nothing.
  void check();
  // The forced sign-out for the refused `token`: logged, the connection ended at once, the token
  // and e-mail cleared and saved (unless a new sign-in replaced the token meanwhile), and the
  // message for the page set.
  void kickOut(const std::string& token);
  // The message for the status's "kicked" member, or "". Cleared for good by the first call
  // that finds a user signed in again.
  std::string kickedMsg();

 private:
  ConfigStore& config_;
  const AcctClient& acct_;
  Connection& connection_;
  std::mutex mu_;    // kickMu; never held across a network call or the disconnect
  std::string msg_;  // kickMsg
  std::atomic<bool> stopped_{false};
  net::Ticker ticker_;
};

}  // namespace core
