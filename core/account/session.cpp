/*
 * Words account errors for the user and clears the stored sign-in through ConfigStore::change.
 */
#include "core/account/session.h"

#include "core/account/endpoint.h"

namespace core {

std::string unreachableMsg(const base::Error& err) { return "无法连接账号服务: " + err.message(); }

std::string failureMsg(const base::Error& err) { return refusalOf(err) ? err.message() : unreachableMsg(err); }

BASE_FIXED_ERROR(errAccountLaneFull, "too many account requests at once")

void clearSession(ConfigStore& config) {
  config.change([](Config& c) {
    c.APIToken.clear();
    c.APIEmail.clear();
  });
}

void clearSessionOf(ConfigStore& config, const std::string& token) {
  config.change([&](Config& c) {
    // Compared inside the change, so the token checked belongs to the same Config that is cleared.
    if (c.APIToken != token) return;
    c.APIToken.clear();
    c.APIEmail.clear();
  });
}

}  // namespace core
