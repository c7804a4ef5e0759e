// Choosing the node: one of the account's nodes, the relay network's, "auto", or none.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/control/config_store.h"
#include "core/control/router.h"
#include "core/engine/exchanger.h"
#include "lib/protocol/node.h"

namespace core {

// The account's node list as last fetched (acctNodes under acctNodesMu; never held across a
// network call).
class AccountNodes {
 public:
  std::optional<protocol::NodeDescriptor> find(const std::string& id) const;
  void replace(std::vector<protocol::NodeDescriptor> nodes);
  std::vector<protocol::NodeDescriptor> list() const;

 private:
  mutable std::mutex mu_;
  std::vector<protocol::NodeDescriptor> nodes_;
};

// The lock rule: "" when the node may be used, else the message for the user.
std::string nodeLockMsg(const protocol::NodeDescriptor& n);

struct NodeDeps {
  ConfigStore& config;
  exchanger& engine;
  AccountNodes& accountNodes;
};

void registerNodeRoutes(Router& r, const NodeDeps& d);

// Re-checks the selection before a connect: "" when the connect may go ahead, else the message
// for the user. A coroutine on the network loop.
net::Task<std::string> recheckSelectedNode(NodeDeps d);

}  // namespace core
