// The shop: plans and payment methods, orders paid through a payment page in the system
// browser or with the account balance, and the state of an order.
#pragma once

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/control/pay_links.h"
#include "core/control/router.h"

namespace core {

struct ShopDeps {
  ConfigStore& config;
  const AcctClient& acct;
  PayLinks& payLinks;
};

void registerShopRoutes(Router& r, const ShopDeps& d);

// One order as the account service lists it, passed to the page with these five keys.
struct BackendOrder {
  std::string OrderNo;
  std::string Name;
  std::string Amount;
  int64_t PayType = 0;
  std::string PayTime;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("order_no", &BackendOrder::OrderNo), field("name", &BackendOrder::Name),
                      field("amount", &BackendOrder::Amount), field("pay_type", &BackendOrder::PayType),
                      field("pay_time", &BackendOrder::PayTime)};
  }
};

}  // namespace core
