// Choosing the node: one of the account's nodes, the relay network's, "auto", or none; the
// account's node list for the page; and the re-check of the choice before a connect.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "core/account/client.h"
#include "core/control/account_nodes.h"
#include "core/control/config_store.h"
#include "core/control/router.h"
#include "core/engine/exchanger.h"
#include "lib/net/event.h"

namespace core {

struct NodeDeps {
  ConfigStore& config;
  exchanger& engine;
  AccountNodes& accountNodes;
  const acctClient& acct;
  boost::asio::thread_pool& pool;         // configuration writes
  boost::asio::thread_pool& accountPool;  // account and broker calls: they wait on the outside
};

void registerNodeRoutes(Router& r, const NodeDeps& d);

// Re-checks the selection before a connect (a coroutine on the network loop): for "auto" and
// "api-..." the account's nodes are fetched again and the node in use is put in place (the
// automatic choice made anew, a dynamic node's credential obtained). "" when the connect may go
// ahead, else the message for the user. When `cancel` fires it stops waiting and answers
// "连接已取消".
net::Task<std::string> recheckSelectedNode(NodeDeps d, net::EventPtr cancel);

}  // namespace core
