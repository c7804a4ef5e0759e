/*
 * Fetches the account's nodes with the sign-in token, keeps them as one shared list and picks out
 * those the user may use. The mutex guards only the pointer to the list; the nodes are not changed
 * once published. fetchAcctNodes() swaps the list only after a successful answer, and the start-up
 * refresh then counts the usable nodes from it.
 */
#include "core/connect/account_nodes.h"

#include <algorithm>
#include <cctype>

#include "core/account/endpoint.h"
#include "core/account/nodes.h"
#include "core/account/session.h"
#include "lib/base/log.h"
#include "lib/base/memory.h"

namespace core {

std::optional<protocol::NodeDescriptor> AccountNodes::find(const std::string& id) const {
  for (const auto& n : *list())
    if (n.ID == id) return n;
  return std::nullopt;
}

NodeList AccountNodes::replace(NodeList nodes) {
  // A null list becomes an empty one, because readers dereference list() without a check.
  if (!nodes) nodes = std::make_shared<const std::vector<protocol::NodeDescriptor>>();
  std::lock_guard lock(mu_);
  nodes_.swap(nodes);
  return nodes;  // freed by the caller, outside the lock
}

NodeList AccountNodes::replace(std::vector<protocol::NodeDescriptor> nodes) {
  return replace(std::make_shared<const std::vector<protocol::NodeDescriptor>>(std::move(nodes)));
}

NodeList AccountNodes::list() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

bool isVMess(const protocol::NodeDescriptor& n) {
  std::string p = n.Protocol;
  // The unsigned char parameter matters: tolower() is undefined for the negative values a plain
  // char may hold.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return p == "vmess";
}

std::string nodeLockMsg(const protocol::NodeDescriptor& n) {
  if (isVMess(n) && !n.UUID.empty()) return {};
  // Its credential is asked for at connect.
  if (n.extraBool("available") == true && n.extraBool("dynamic") == true && isVMess(n)) return {};
  // Reached only when neither test above let the node through, so the marks choose the wording and
  // lock nothing themselves: a VMess node with a UUID passes even when "lock" is "vip".
  if (n.extraText("lock") == "vip" || n.extraBool("is_vip") == true) return kVIPOnly;
  return kNoTime;
}

std::vector<protocol::NodeDescriptor> usableAcctNodes(const AccountNodes& nodes) {
  std::vector<protocol::NodeDescriptor> out;
  for (const auto& n : *nodes.list())
    if (isVMess(n) && nodeLockMsg(n).empty()) out.push_back(n);
  return out;
}

namespace {
// Compared with the new and the old list alike, so a drop from 600 nodes to 10 still triggers the
// release.
constexpr size_t kReleaseAfterNodes = 500;
}  // namespace

AcctNodesFetch fetchAcctNodes(ConfigStore& config, const AcctClient& acct, AccountNodes& nodes,
                              const base::CancelPtr& cancel) {
  AcctNodesFetch out;
  // This one copy serves both the request and the clearing of the session, so a refusal is tied to
  // the token that was sent, not to one from a later sign-in.
  std::string token = config.current().APIToken;
  if (token.empty()) {
    out.msg = kNotSignedIn;
    return out;
  }
  auto data = acct.request<wire::Json>({"GET", "node?platform=mac"}, token, NoBody{}, cancel);
  if (!data) {
    if (data.error().is(errSignedOut())) clearSessionOf(config, token);
    out.msg = data.error().is(errSignedOut()) ? kSignInExpired : failureMsg(data.error());
    return out;
  }
  AcctNodeList list = readAcctNodes(std::move(*data), token);
  out.fetched = true;
  out.countries = std::move(list.countries);
  out.nodes = std::make_shared<const std::vector<protocol::NodeDescriptor>>(std::move(list.nodes));
  NodeList old = nodes.replace(out.nodes);
  // A long list costs a few megabytes: once it is gone (unless a reader still holds it), that
  // memory goes back to the system.
  bool large = out.nodes->size() >= kReleaseAfterNodes || old->size() >= kReleaseAfterNodes;
  old.reset();
  if (large) base::releaseFreeMemory();
  return out;
}

void loadStartupAccountNodes(ConfigStore& config, const AcctClient& acct, AccountNodes& nodes) {
  if (config.current().APIToken.empty()) return;
  auto fetched = fetchAcctNodes(config, acct, nodes);
  if (!fetched.msg.empty()) {
    base::logf("account nodes: startup refresh failed: %s", fetched.msg);
    return;
  }
  base::logf("account nodes: startup refresh complete (%d nodes)", usableAcctNodes(nodes).size());
}

}  // namespace core
