// Choosing the node: one of the account's nodes, the relay network's, "auto", or none; the
// account's node list for the page; and the re-check of the choice before a connect.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/connect/account_nodes.h"
#include "core/control/router.h"
#include "core/engine/exchanger.h"
#include "lib/net/event.h"

namespace core {

struct NodeDeps {
  ConfigStore& config;
  exchanger& engine;
  AccountNodes& accountNodes;
  const AcctClient& acct;
  boost::asio::thread_pool& pool;         // configuration writes
  boost::asio::thread_pool& accountPool;  // account and broker calls: they wait on the outside
};

void registerNodeRoutes(Router& r, const NodeDeps& d);

}  // namespace core
