// The account screens beyond sign-in and the shop: the invitation program, the daily check-in,
// withdrawals of the balance to a TRC20 wallet, paged records, help articles and tickets.
#pragma once

#include <array>
#include <string_view>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/control/router.h"

namespace core {

struct MemberDeps {
  ConfigStore& config;
  const AcctClient& acct;
};

void registerMemberRoutes(Router& r, const MemberDeps& d);

// The record kinds /v1/acct/records accepts (exact, case-sensitive).
inline constexpr std::array<std::string_view, 5> recordKinds{"orders", "invitees", "rewards", "balance", "withdraw"};

// A TRC20 wallet address: "T" and 33 characters of the Base58 alphabet.
inline constexpr std::string_view trc20Pattern = "^T[1-9A-HJ-NP-Za-km-z]{33}$";
bool isTRC20Address(std::string_view address);

// A ticket's body is read up to this size; other bodies up to kAcctBodyLimit.
inline constexpr size_t kMaxTicketBody = 65536;

}  // namespace core
