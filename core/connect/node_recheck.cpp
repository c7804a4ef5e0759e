#include "core/connect/node_recheck.h"

#include <vector>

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
  // The service could not be asked: the node chosen earlier may still go ahead, but only from
  // what this client holds of it; never the relay network in its place.
  bool heldOnly = false;
  if (!fetched->msg.empty()) {
    // A sign-in that is no longer valid stops the connect (told by the exact text: a service's
    // own message may well mention signing in).
    if (fetched->msg == kSignInExpired || fetched->msg == kNotSignedIn) co_return fetched->msg;
    // The node is in place (chosen, or put in place by an earlier connect of this run).
    if (!cfg.DirectNode.Address.empty()) co_return std::string();
    // Nothing is in place after a restart (the node in use is not kept in the configuration
    // file): the list an earlier fetch of this run left is all there is, else the connect fails
    // with the service's message.
    heldOnly = true;
  }

  protocol::NodeDescriptor node;
  if (automatic) {
    auto usable = usableAcctNodes(d.accountNodes);
    // A dynamic node's credential would come from the service that could not be reached.
    if (heldOnly)
      std::erase_if(usable, [](const protocol::NodeDescriptor& n) { return n.extraBool("dynamic") == true; });
    if (usable.empty()) co_return heldOnly ? fetched->msg : kNoTime;
    NodeProbe probe = probeNodeTcp;
    node = co_await autoPickNode(usable, cancel, probe);
    if (cancel && cancel->fired()) co_return kConnectCancelled;
  } else {
    auto found = d.accountNodes.find(selected);
    if (!found) co_return heldOnly ? fetched->msg : kNodeGone;
    if (auto msg = nodeLockMsg(*found); !msg.empty()) co_return msg;
    node = std::move(*found);
  }
  if (node.extraBool("dynamic") == true) {
    if (heldOnly) co_return fetched->msg;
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
