/*
 * Reports the account node in use to the account service, one pass of tick() at a time. A pass
 * compares node_, the node whose heartbeat was last accepted, with the node the connection uses
 * now: a difference sends a leave for the old one, then a heartbeat goes out for the current one.
 * stopped_ is atomic, so stop() can set it without waiting for a pass that holds the mutex.
 */
#include "core/session/presence.h"

#include "core/account/endpoint.h"

#include <charconv>

#include "lib/base/log.h"

namespace core {

namespace {

struct presenceReq {
  int64_t NodeID = 0;
  static constexpr auto jsonFields() { return std::tuple{wire::field("node_id", &presenceReq::NodeID)}; }
};

}  // namespace

namespace {

constexpr std::string_view kAccountNodePrefix = "api-";

bool isAccountNode(std::string_view id) { return id.substr(0, kAccountNodePrefix.size()) == kAccountNodePrefix; }

}  // namespace

std::optional<int64_t> productNumber(std::string_view nodeID) {
  if (isAccountNode(nodeID)) nodeID.remove_prefix(kAccountNodePrefix.size());
  bool negative = false;
  if (!nodeID.empty() && (nodeID.front() == '+' || nodeID.front() == '-')) {
    negative = nodeID.front() == '-';
    nodeID.remove_prefix(1);
  }
  if (nodeID.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(nodeID.data(), nodeID.data() + nodeID.size(), n);
  // from_chars stops without an error at the first character it cannot use, so the end check is
  // what rejects "api-17x"; a number too large for int64_t shows in ec.
  if (ec != std::errc() || end != nodeID.data() + nodeID.size()) return std::nullopt;
  return negative ? -n : n;
}

Presence::Presence(ConfigStore& config, const AcctClient& acct, const Connection& connection)
    : config_(config), acct_(acct), connection_(connection) {}

void Presence::start(net::Executor ex, std::chrono::milliseconds period) {
  ticker_.start(std::move(ex), period, [this] { tick(); });
}

void Presence::stop() {
  stopped_.store(true);
  ticker_.stop();
}

std::string Presence::connectedAcctNode() const {
  std::string id = connection_.nodeInUse();
  return isAccountNode(id) ? id : std::string();
}

bool Presence::call(const std::string& token, std::string_view path, const std::string& nodeID) const {
  auto n = productNumber(nodeID);
  if (!n || *n <= 0 || token.empty()) return false;
  auto r = acct_.request<NoData>({"POST", std::string(path)}, token, presenceReq{*n});
  // A refusal (a 301 too: the session watch deals with revoked tokens) is only a "no".
  if (!r && !refusalOf(r.error())) base::logf("presence %s: %v", path, r.error());
  return r.ok();
}

void Presence::tick() {
  std::lock_guard lock(mu_);
  // Tested under the lock, so a pass that was waiting for another when stop() came ends here.
  if (stopped_.load()) return;
  std::string token = config_.current().APIToken;
  std::string inUse = connectedAcctNode();
  // After a sign-out the token is empty: call() then sends nothing, and node_ is cleared all the
  // same.
  if (!node_.empty() && node_ != inUse) {
    (void)call(token, "node/leave", node_);
    node_.clear();  // one leave per node, whatever the answer
  }
  // Here node_ is empty or equal to inUse, so a failed heartbeat keeps an earlier accepted one
  // remembered, and its leave is still sent later.
  if (!inUse.empty() && !token.empty() && call(token, "node/heartbeat", inUse)) node_ = inUse;
}

std::string Presence::reportedNode() const {
  std::lock_guard lock(mu_);
  return node_;
}

}  // namespace core
