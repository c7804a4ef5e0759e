// The controller behind the control API. It owns the live configuration, the routing engine,
// the traffic counters, the connection state, the proxy listeners and the extra SOCKS5
// listener, and builds the route table from the feature areas, each of which gets only what
// it uses.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/account/client.h"
#include "core/config/config.h"
#include "core/config/config_store.h"
#include "core/config/registration.h"
#include "core/connect/account_nodes.h"
#include "core/connect/connection.h"
#include "core/connect/system_proxy.h"
#include "core/control/pay_links.h"
#include "core/control/router.h"
#include "core/discovery/api_race.h"
#include "core/engine/exchanger.h"
#include "core/proxy/extra_listener.h"
#include "core/recovery/journal.h"
#include "core/session/presence.h"
#include "core/session/session_watch.h"
#include "core/traffic/stats.h"
#include "core/tunmode/tun_mode.h"
#include "lib/china/rule_updates.h"
#include "lib/net/loop.h"

namespace core {

// Where the controller's work runs: the network loop, the control pool (blocking handlers),
// and the background executor (tickers and downloads, so requests never queue behind them).
struct Executors {
  net::NetLoop& loop;
  boost::asio::thread_pool& pool;
  net::Executor background;
  // Requests that wait on the account service (see Router's account lane).
  boost::asio::thread_pool& accountPool;
};

// How many requests the account lane takes at once, running and queued; the pool's threads run
// that many calls side by side.
inline constexpr size_t kAccountLaneRequests = 32;

class Control {
 public:
  // `rulesDir`: the configuration folder, where the rule lists are kept.
  Control(std::string cfgPath, Config cfg, std::string rulesDir, Executors ex);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ConfigStore& config() { return config_; }
  Exchanger& engine() { return *engine_; }
  Stats& counters() { return stats_; }
  Connection& connection() { return connection_; }
  ExtraListener& socks5() { return socks5_; }
  TunMode& tun() { return tun_; }
  AccountNodes& accountNodes() { return accountNodes_; }
  AcctClient& acct() { return acct_; }
  ApiRace& apiRace() { return apiRace_; }
  Presence& presence() { return presence_; }
  SessionWatch& session() { return session_; }

  std::string controlURL() const { return "http://" + config_.current().ControlAddr; }
  // The function that closes the control server (set once it exists).
  void setShutdown(std::function<void()> fn);

  // Starts a proxy's accept loop on the network loop.
  void serveSocksOn(net::tcp::acceptor ln);
  void serveHTTPOn(net::tcp::acceptor ln);

  // Ends any connection at once (see Connection::disconnectNow).
  void disconnectNow() { connection_.disconnectNow(); }

  // The presence heartbeat and the session watch, tickers on the background executor (a
  // period other than the 30 s default is for tests). Both end in stopTraffic().
  void startPresence(std::chrono::milliseconds period = kPresencePeriod);
  void startSessionWatch(std::chrono::milliseconds period = kSessionCheckPeriod);
  // The start-up search for the account service's address (see api_race.h). Blocking: the
  // service runs it once on the background executor.
  void findAPIBase() { apiRace_.refreshAPIBase(""); }
  // The start-up refresh of the account's nodes (see account_nodes.h). Blocking: the service
  // runs it once on the background executor; stopTraffic() cuts its account call short.
  void loadStartupAccountNodes();
  // A first start's registration at the broker (see registration.h). Blocking: the service runs
  // it once on the background executor, after the control port is up; stopTraffic() abandons it.
  void registerAtBroker() { registration_.ensureCredentials(); }

  // The route table of every feature area. It refers to the controller, which must outlive it.
  std::unique_ptr<Router> routes();

  // Shut-down, first step: no new proxy connection is accepted, the extra listener closes, the
  // presence and session tickers end, the connect loop, rule downloads, account and broker
  // calls and dials in flight are abandoned (a registration under way writes nothing after
  // this), and every client connection in flight is closed. Then waits up to `limit` for the
  // network loop to let go of the proxies' connections; false when some are still open.
  bool stopTraffic(std::chrono::milliseconds limit);

 private:
  std::function<void()> shutdownFn() const;

  Executors ex_;
  Stats stats_;
  std::unique_ptr<Exchanger> engine_;
  RecoveryJournal journal_;  // before what writes to it
  SystemProxy sysproxy_;
  ConfigStore config_;
  Registration registration_;
  TunMode tun_;
  Connection connection_;
  ExtraListener socks5_;
  AccountNodes accountNodes_;
  AcctClient acct_;
  ApiRace apiRace_;
  PayLinks payLinks_;
  china::RuleUpdates ruleUpdates_;
  Presence presence_;
  SessionWatch session_;

  mutable std::mutex shutdownMu_;
  std::function<void()> shutdown_;

  // Where the SOCKS5 and HTTP proxies listen, as the page lists them; "" while one does not.
  mutable std::mutex servedMu_;
  std::string servedSocks_, servedHTTP_;

  std::vector<std::shared_ptr<net::tcp::acceptor>> proxyListeners_;  // loop-confined
};

}  // namespace core
