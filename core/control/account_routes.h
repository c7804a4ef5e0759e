// The sign-in and profile endpoints: register, sign in and out, verification codes, password
// reset and change, the verification settings, and the signed-in user's profile.
#pragma once

#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/control/router.h"

namespace core {

struct AccountDeps {
  ConfigStore& config;
  const acctClient& acct;
  std::string distCode;  // sent with every registration
};

void registerAccountRoutes(Router& r, const AccountDeps& d);

// The account service's user record, passed to the page with all twelve keys in this order.
struct backendUser {
  int64_t ID = 0;
  std::string Email;
  std::string Nickname;
  std::string ExpireTime;
  int64_t IsVIP = 0;
  std::string Balance;
  std::string ExpireTimeVIP;
  int64_t HasTime = 0;
  int64_t CheckedToday = 0;
  int64_t InviteBound = 0;
  double FirstDiscount = 0;
  double FirstDiscountSet = 0;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("id", &backendUser::ID),
                      field("email", &backendUser::Email),
                      field("nickname", &backendUser::Nickname),
                      field("expire_time", &backendUser::ExpireTime),
                      field("is_vip", &backendUser::IsVIP),
                      field("balance", &backendUser::Balance),
                      field("expire_time_vip", &backendUser::ExpireTimeVIP),
                      field("has_time", &backendUser::HasTime),
                      field("checked_today", &backendUser::CheckedToday),
                      field("invite_bound", &backendUser::InviteBound),
                      field("first_discount", &backendUser::FirstDiscount),
                      field("first_discount_set", &backendUser::FirstDiscountSet)};
  }
};

}  // namespace core
