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
  const AcctClient& acct;
  std::string distCode;  // sent with every registration
};

void registerAccountRoutes(Router& r, const AccountDeps& d);

// The account service's user record, passed to the page with all twelve keys in this order.
struct BackendUser {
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
    return std::tuple{field("id", &BackendUser::ID),
                      field("email", &BackendUser::Email),
                      field("nickname", &BackendUser::Nickname),
                      field("expire_time", &BackendUser::ExpireTime),
                      field("is_vip", &BackendUser::IsVIP),
                      field("balance", &BackendUser::Balance),
                      field("expire_time_vip", &BackendUser::ExpireTimeVIP),
                      field("has_time", &BackendUser::HasTime),
                      field("checked_today", &BackendUser::CheckedToday),
                      field("invite_bound", &BackendUser::InviteBound),
                      field("first_discount", &BackendUser::FirstDiscount),
                      field("first_discount_set", &BackendUser::FirstDiscountSet)};
  }
};

}  // namespace core
