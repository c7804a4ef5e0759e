// The account half of a connect: the selected account node (or the automatic choice) is looked
// up in a freshly fetched list, checked against the lock rule, given its credential when it is
// dynamic, and put in place as the node in use.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/connect/account_nodes.h"
#include "lib/net/event.h"

namespace core {

struct RecheckDeps {
  ConfigStore& config;
  AccountNodes& accountNodes;
  const AcctClient& acct;
  boost::asio::thread_pool& pool;         // configuration writes
  boost::asio::thread_pool& accountPool;  // account calls: they wait on the outside
};

// Re-checks the selection before a connect (a coroutine on the network loop): for "auto" and
// "api-..." the account's nodes are fetched again and the node in use is put in place (the
// automatic choice made anew, a dynamic node's credential obtained). "" when the connect may go
// ahead, else the message for the user. When the service cannot be asked, the node in place
// stays; with none in place (after a restart) the node is taken from the list an earlier fetch
// left, and without it the connect fails with the service's message: a connect never goes
// over the relay network when a node was chosen. When `cancel` fires it stops waiting and
// answers "连接已取消".
net::Task<std::string> recheckSelectedNode(RecheckDeps d, net::EventPtr cancel);

}  // namespace core
