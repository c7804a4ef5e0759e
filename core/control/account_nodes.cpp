/*
 * Fetches the account's nodes, holds the latest list under a lock and decides which of them may be
 * used. A fetch replaces the held list only after an answer with code 200, so after a failure the
 * earlier list can still be searched. Readers receive copies, so the lock is never held while a
 * node is being judged or a request is running.
 */
#include "core/control/account_nodes.h"

#include <algorithm>
#include <cctype>

#include "core/account/nodes.h"
#include "core/control/account_reply.h"
#include "lib/base/log.h"

namespace core {

std::optional<protocol::NodeDescriptor> AccountNodes::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_)
    if (n.ID == id) return n;
  return std::nullopt;
}

void AccountNodes::replace(std::vector<protocol::NodeDescriptor> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}

std::vector<protocol::NodeDescriptor> AccountNodes::list() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

bool isVMess(const protocol::NodeDescriptor& n) {
  std::string p = n.Protocol;
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return p == "vmess";
}

// Order decides: a VMess node with a UUID is open even when it is marked vip. The vip marks only
// choose between the two refusals, and a node of another protocol is always refused.
std::string nodeLockMsg(const protocol::NodeDescriptor& n) {
  if (isVMess(n) && !n.UUID.empty()) return {};
  // Its credential is asked for at connect.
  if (n.extraBool("available") == true && n.extraBool("dynamic") == true && isVMess(n)) return {};
  if (n.extraText("lock") == "vip" || n.extraBool("is_vip") == true) return kVIPOnly;
  return kNoTime;
}

std::vector<protocol::NodeDescriptor> usableAcctNodes(const AccountNodes& nodes) {
  std::vector<protocol::NodeDescriptor> out;
  // list() returns a copy, so moving nodes out of it leaves the held list intact.
  for (auto& n : nodes.list())
    if (isVMess(n) && nodeLockMsg(n).empty()) out.push_back(std::move(n));
  return out;
}

namespace {

// The countries of a successful answer: each kept as received, and sorted by its "weight"
// (stable, so equal weights keep the service's order); a "data" that is no list gives none.
struct Countries {
  wire::Json sorted = wire::Json::array();
  std::vector<backendCountry> decoded;  // in the order received, for the mapping
};

Countries readCountries(const wire::RawJson& data) {
  Countries out;
  if (data.empty()) return out;
  auto parsed = wire::parse(data.text);
  if (!parsed || !parsed->is_array()) return out;
  std::vector<std::pair<int64_t, wire::Json>> byWeight;
  for (const auto& raw : *parsed) {
    backendCountry c;
    (void)wire::fromJson(raw, c);  // a member of the wrong type keeps its zero value
    byWeight.emplace_back(c.Weight, raw);
    out.decoded.push_back(std::move(c));
  }
  // Weights 5, 1, 5 come out as second, first, third, while decoded stays first, second, third.
  std::stable_sort(byWeight.begin(), byWeight.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [w, raw] : byWeight) out.sorted.push_back(std::move(raw));
  return out;
}

}  // namespace

AcctNodesFetch fetchAcctNodes(ConfigStore& config, const acctClient& acct, AccountNodes& nodes) {
  AcctNodesFetch out;
  std::string token = config.current().APIToken;
  if (token.empty()) {
    out.msg = kNotSignedIn;
    return out;
  }
  AcctResult r = acct.call(false, "GET", "node?platform=mac", token);
  if (r.err) {
    out.msg = unreachableMsg(r.err);
    return out;
  }
  if (r.code == 301) {
    // Passes the token the request was sent with, not whichever one is current by now.
    clearSessionOf(config, token);
    out.msg = kSignInExpired;
    return out;
  }
  if (r.code != 200) {
    out.msg = r.msg;
    return out;
  }
  Countries countries = readCountries(r.data);
  // Set for a 200 even when its data could not be read as a list; countries is then an empty
  // array.
  out.fetched = true;
  out.countries = std::move(countries.sorted);
  out.nodes = mapAcctNodes(countries.decoded, token);
  nodes.replace(out.nodes);
  return out;
}

// A failure here is only logged, since no caller is waiting for a message.
void loadStartupAccountNodes(ConfigStore& config, const acctClient& acct, AccountNodes& nodes) {
  if (config.current().APIToken.empty()) return;
  auto fetched = fetchAcctNodes(config, acct, nodes);
  if (!fetched.msg.empty()) {
    base::logf("account nodes: startup refresh failed: %s", fetched.msg);
    return;
  }
  base::logf("account nodes: startup refresh complete (%d nodes)", usableAcctNodes(nodes).size());
}

}  // namespace core
