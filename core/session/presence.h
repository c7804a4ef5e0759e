// Presence: tells the account service which of the account's nodes the client is connected to
// ("node/heartbeat") and when it stops using one ("node/leave"). One pass runs every period
// while the service runs, and one after every connect and every disconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/connect/connection.h"
#include "lib/net/ticker.h"

namespace core {

inline constexpr std::chrono::milliseconds kPresencePeriod = std::chrono::seconds(30);

class Presence {
 public:
  Presence(ConfigStore& config, const AcctClient& acct, const Connection& connection);

  // Starts the ticker on `ex`: one pass per period, the first one period after the start.
  void start(net::Executor ex, std::chrono::milliseconds period = kPresencePeriod);
  // Shut-down: the ticker ends and later passes do nothing; a pass in progress is not waited
  // for (its call is abandoned when the account client stops).
  void stop();

  // One pass (presenceTick), blocking: under presenceMu, a leave for the node last reported
  // when it is no longer the one in use (presenceNode is cleared whatever the answer), then a
  // heartbeat for the node in use when signed in (remembered when the service accepts it).
  // Passes never overlap; one that waits sees what the previous one left.
  void tick();
  // The account node in use ("api-" and its product number), or "".
  std::string connectedAcctNode() const;
  // One presence call (POST `path` with {"node_id": n}): true when the service answered code
  // 200. Nothing is sent, and the result is false, without a token or a product number above 0.
  // A transport error is logged.
  bool call(const std::string& token, std::string_view path, const std::string& nodeID) const;
  // The node whose last heartbeat the service accepted (presenceNode); "" when none.
  std::string reportedNode() const;

 private:
  ConfigStore& config_;
  const AcctClient& acct_;
  const Connection& connection_;
  mutable std::mutex mu_;  // presenceMu: held for a whole pass, network calls included
  std::string node_;       // presenceNode
  std::atomic<bool> stopped_{false};
  net::Ticker ticker_;
};

// The product number of an account node's identifier ("api-17" -> 17): what follows "api-",
// read as a decimal number; nullopt when it is not one.
std::optional<int64_t> productNumber(std::string_view nodeID);

}  // namespace core
