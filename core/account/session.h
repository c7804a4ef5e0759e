// The sign-in as the client holds it: the fixed messages about it, and ending it locally.
#pragma once

#include <string>

#include "core/config/config_store.h"
#include "lib/base/error.h"

namespace core {

inline constexpr const char* kNotSignedIn = "未登录";
inline constexpr const char* kSignInExpired = "登录已过期，请重新登录";

// "无法连接账号服务: " and the error's text.
std::string unreachableMsg(const base::Error& err);
// "too many account requests at once": the account lane is full (the service is slow or silent).
const base::Error& errAccountLaneFull();

// The user's text for a call that failed otherwise than by a 301: the service's own message
// for a refusal, else "无法连接账号服务: " and the error.
std::string failureMsg(const base::Error& err);

// Signs out locally: the token and the e-mail are cleared and saved (file and API cache).
void clearSession(ConfigStore& config);
// The same for a token the account service refused: only while it is still the one in use, so
// a sign-in that happened meanwhile is never undone by an answer about the old token.
void clearSessionOf(ConfigStore& config, const std::string& token);

}  // namespace core
