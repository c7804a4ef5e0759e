#include "core/connect/node_recheck.h"

#include "core/account/session.h"
#include "core/connect/auto_pick.h"
#include "core/connect/connection.h"
#include "core/connect/dynamic_node.h"
#include "lib/net/offload.h"
#include "lib/net/race.h"

namespace core {

namespace {

constexpr const char* kNodeGone = "节点已下线，请重新选择节点";

// Runs on the pool: the node in use becomes `node`, unless the selection changed meanwhile (then
// the node that selection put in place stays).
void putInPlace(ConfigStore* config, const std::string& selected, const protocol::NodeDescriptor& node, bool save) {
  auto set = [&](Config& c) {
    if (c.SelectedNode == selected) c.DirectNode = node;
  };
  if (save)
    config->change(set);
  else
    config->changeInMemory(set);
  config->push();
}

}  // namespace

net::Task<std::string> recheckSelectedNode(RecheckDeps d, net::EventPtr cancel) {
  Config cfg = d.config.current();
  const std::string selected = cfg.SelectedNode;
  bool automatic = selected == "auto";
  if (!automatic && selected.rfind("api-", 0) != 0) co_return std::string();
  if (cfg.APIToken.empty()) co_return kSignInExpired;

  net::Context ctx{std::nullopt, cancel};
  std::function<AcctNodesFetch()> fetch = [config = &d.config, acct = &d.acct, nodes = &d.accountNodes] {
    return fetchAcctNodes(*config, *acct, *nodes);
  };
  auto fetched = co_await net::offloadWithin<AcctNodesFetch>(d.accountPool, std::move(fetch), ctx);
  if (!fetched) co_return kConnectCancelled;
  if (!fetched->msg.empty()) {
    // A sign-in that is no longer valid stops the connect; any other failure leaves the node
    // chosen earlier in use.
    if (fetched->msg.find("登录") != std::string::npos) co_return fetched->msg;
    co_return std::string();
  }

  protocol::NodeDescriptor node;
  if (automatic) {
    auto usable = usableAcctNodes(d.accountNodes);
    if (usable.empty()) co_return kNoTime;
    NodeProbe probe = probeNodeTcp;
    node = co_await autoPickNode(usable, cancel, probe);
    if (cancel && cancel->fired()) co_return kConnectCancelled;
  } else {
    auto found = d.accountNodes.find(selected);
    if (!found) co_return kNodeGone;
    if (auto msg = nodeLockMsg(*found); !msg.empty()) co_return msg;
    node = std::move(*found);
  }
  if (node.extraBool("dynamic") == true) {
    DynamicNodeDeps dyn{d.config, d.acct, d.accountPool};
    PollClock clock = realPollClock();
    auto obtained = co_await acctConnectNode(dyn, node, cancel, clock);
    if (!obtained.msg.empty()) co_return obtained.msg;
    node = std::move(obtained.node);
  }
  // The automatic choice is saved with the configuration; an "api-" node is only put in place.
  std::function<void()> apply = [config = &d.config, selected, node, automatic] {
    putInPlace(config, selected, node, automatic);
  };
  co_await net::offload<void>(d.pool, std::move(apply));
  co_return std::string();
}

}  // namespace core
