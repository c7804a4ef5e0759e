// The account's node list: fetched from the account service, kept as last fetched, and the
// lock rule that says which of its nodes the user may use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "lib/base/json.h"
#include "lib/protocol/node.h"

namespace core {

inline constexpr const char* kNoTime = "您已经没有时长，请购买VIP会员";
inline constexpr const char* kVIPOnly = "该节点仅限 VIP 会员使用，请购买VIP会员";

// One node list, shared as it is: readers hold it without copying, a new fetch replaces it whole.
using NodeList = std::shared_ptr<const std::vector<protocol::NodeDescriptor>>;

// The account's node list as last fetched (acctNodes under acctNodesMu; the lock is never held
// across a network call).
class AccountNodes {
 public:
  std::optional<protocol::NodeDescriptor> find(const std::string& id) const;
  // Returns the list replaced.
  NodeList replace(NodeList nodes);
  NodeList replace(std::vector<protocol::NodeDescriptor> nodes);
  // Never null.
  NodeList list() const;

 private:
  mutable std::mutex mu_;
  NodeList nodes_ = std::make_shared<const std::vector<protocol::NodeDescriptor>>();
};

// Whether the node's protocol is "vmess", in any case.
bool isVMess(const protocol::NodeDescriptor& n);

// The lock rule: "" when the node may be used, else the message for the user.
std::string nodeLockMsg(const protocol::NodeDescriptor& n);

// The VMess nodes of the list that the lock rule lets the user use, in list order.
std::vector<protocol::NodeDescriptor> usableAcctNodes(const AccountNodes& nodes);

// What a fetch came back with.
struct AcctNodesFetch {
  // The list was fetched and has replaced the one kept; `countries` and `nodes` are set.
  bool fetched = false;
  // The countries as received, sorted by "weight" (products and credentials untouched); null
  // unless fetched.
  wire::Json countries;
  NodeList nodes;  // the list now kept; null unless fetched
  // For the user: "" on success, and also when the service refused with an empty message.
  std::string msg;
};

// Fetches the account's nodes ("node?platform=mac") with the sign-in token. On success the kept
// list is replaced as a whole; on every failure it stays as it was:
// - signed out: "未登录", nothing is asked;
// - service unreachable: "无法连接账号服务: " and the error;
// - code 301: the session is cleared (while the token is still the one in use), "登录已过期，请重新登录";
// - any other code: the service's message.
// What one answer may cost is bounded (see readAcctNodes). `cancel` ends the call when its caller
// has gone. Blocking: call it from the account pool or the background executor.
AcctNodesFetch fetchAcctNodes(ConfigStore& config, const AcctClient& acct, AccountNodes& nodes,
                              const base::CancelPtr& cancel = nullptr);

// The start-up refresh: when signed in, fetches once and logs the outcome ("account nodes:
// startup refresh failed: %s" or "account nodes: startup refresh complete (%d nodes)" with the
// number of usable nodes). Blocking: run it on the background executor.
void loadStartupAccountNodes(ConfigStore& config, const AcctClient& acct, AccountNodes& nodes);

}  // namespace core
