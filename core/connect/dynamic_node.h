// Credentials of "dynamic" account nodes: asked for at connect time ("nodes/connect") and
// polled for ("nodes/connect/status") until the account service has one ready.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "lib/net/asio.h"
#include "lib/net/event.h"
#include "lib/protocol/node.h"

namespace core {

inline constexpr const char* kBadCredential = "节点凭据异常，请稍后重试";
inline constexpr const char* kNodePreparing = "节点正在准备中，请稍后再连";

// How long the service has to get the credential ready, counted from its first answer.
inline constexpr std::chrono::seconds kDynamicNodeLimit{20};

struct DynamicNodeDeps {
  ConfigStore& config;
  const AcctClient& acct;
  boost::asio::thread_pool& pool;  // where the account calls run
};

// The waits between polls and the clock of their time limit; tests put a fake clock in.
struct PollClock {
  // Waits `d` on the network loop; false, at once, when `cancel` (may be null) fires first.
  std::function<net::Task<bool>(net::Clock::duration d, net::EventPtr cancel)> sleep;
  std::function<net::TimePoint()> now;
};
PollClock realPollClock();

// The wait before the next poll: "retry_after" seconds when that lies within 0.5 to 3 seconds,
// else one second.
net::Clock::duration pollWait(int64_t retryAfter);

struct DynamicNode {
  std::string msg;  // "" when `node` carries its new credential
  protocol::NodeDescriptor node;
};

// Obtains the node's credential (a coroutine on the network loop; each account call runs on the
// pool, and no thread is held while it waits). The node comes back with its UUID replaced and
// all else unchanged, or a message for the user:
// - signed out: "登录已过期，请重新登录";
// - service unreachable: "无法连接账号服务: " and the error;
// - code 301: the session is cleared (while the token is still in use), "登录已过期，请重新登录";
// - any other code: the service's message;
// - a ready answer without a credential that opens: "节点凭据异常，请稍后重试" (logged as
//   "dynamic node %d: bad credential: %v");
// - no request to poll, or no credential within kDynamicNodeLimit: "节点正在准备中，请稍后再连";
// - `cancel` fired (a disconnect, the shut-down): "连接已取消", at once, even in mid-call.
net::Task<DynamicNode> acctConnectNode(DynamicNodeDeps d, protocol::NodeDescriptor node, net::EventPtr cancel,
                                       PollClock clock);

}  // namespace core
