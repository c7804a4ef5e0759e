/*
 * Builds the core's parts, ties them together with callbacks, hands each group of routes the parts
 * it uses, and takes everything down in order. The list of proxy listeners is touched on the
 * network loop alone, through runSync, while two mutexes guard the shut-down function and the
 * listening addresses. The normal end is stopTraffic() and then destruction. The destructor
 * repeats several of its stops, so those must bear a second call.
 */
#include "core/control/controller.h"

#include "core/connect/node_recheck.h"
#include "core/control/account_reply.h"
#include "core/control/account_routes.h"
#include "core/control/connection_routes.h"
#include "core/control/gui.h"
#include "core/control/listener_routes.h"
#include "core/control/log_routes.h"
#include "core/control/member_routes.h"
#include "core/control/mode_routes.h"
#include "core/control/node_routes.h"
#include "core/control/relay_routes.h"
#include "core/control/rules_routes.h"
#include "core/control/shop_routes.h"
#include "core/control/status_routes.h"
#include "core/control/update_routes.h"
#include "core/proxy/proxy.h"
#include "core/settings/build_settings.h"
#include "lib/net/tcp.h"

namespace core {

// Members are built in the order the class declares them, whatever this list says. engine_ must
// precede config_, whose change callback holds the engine's pointer, and journal_ must precede it
// too, because config_ moves cfgPath away.
Control::Control(std::string cfgPath, Config cfg, std::string rulesDir, Executors ex)
    : ex_(ex),
      engine_(std::make_unique<Exchanger>(cfg, ex.loop, ex.pool)),
      journal_(recoveryJournalPath(cfgPath)),
      sysproxy_(journal_),
      config_(std::move(cfgPath), cfg, [e = engine_.get()](const Config& c) { e->updateConfig(c); }),
      registration_(config_),
      tun_(config_, ex.loop, journal_),
      connection_(*engine_, tun_, sysproxy_, ex.loop, ex.background),
      socks5_(ex.loop, *engine_, stats_),
      acct_(cfg.APIURL),
      apiRace_(config_, acct_, ex.loop.executor()),
      ruleUpdates_(std::move(rulesDir), ex.background, ex.loop.executor()),
      presence_(config_, acct_, connection_),
      session_(config_, acct_, connection_) {
  ApiRace* race = &apiRace_;
  // Set here because the two need each other: apiRace_ is built from acct_, and acct_ asks
  // apiRace_ for a new base address.
  acct_.setRefresh([race](const std::string& failedBase) { return race->refreshAPIBase(failedBase); });
  RecheckDeps nodes{config_, accountNodes_, acct_, ex.pool, ex.accountPool};
  Presence* presence = &presence_;
  // Set last, when all that the hooks use exists; connection_ itself is built before acct_ and
  // presence_.
  connection_.setHooks(ConnectionHooks{[nodes](net::EventPtr cancel) { return recheckSelectedNode(nodes, cancel); },
                                       [presence] { presence->tick(); }});
}

// This body runs before any member is destroyed, so the workers are stopped while the
// configuration, client and connection they refer to still exist.
Control::~Control() {
  registration_.stop();
  presence_.stop();
  session_.stop();
  ruleUpdates_.stop();
  engine_->stop();
  // After stopTraffic() the listeners are gone and the loop may have finished: nothing to do.
  if (proxyListeners_.empty()) return;
  ex_.loop.runSync([&] {
    boost::system::error_code ignored;
    for (auto& ln : proxyListeners_) ln->close(ignored);
    proxyListeners_.clear();
  });
}

void Control::setShutdown(std::function<void()> fn) {
  std::lock_guard lock(shutdownMu_);
  shutdown_ = std::move(fn);
}

// Returns a copy, so the caller runs the function without holding shutdownMu_.
std::function<void()> Control::shutdownFn() const {
  std::lock_guard lock(shutdownMu_);
  return shutdown_;
}

void Control::startPresence(std::chrono::milliseconds period) { presence_.start(ex_.background, period); }

void Control::startSessionWatch(std::chrono::milliseconds period) { session_.start(ex_.background, period); }

namespace {
// "127.0.0.1:9909": where the listener took its port ("" when the system does not say).
std::string listenAddr(const net::tcp::acceptor& ln) {
  // The error-code overload reports a failure in ec instead of throwing, which gives the empty
  // text.
  boost::system::error_code ec;
  auto ep = ln.local_endpoint(ec);
  return ec ? "" : net::endpointText(ep);
}
}  // namespace

void Control::serveSocksOn(net::tcp::acceptor ln) {
  {
    std::lock_guard lock(servedMu_);
    // Read before the acceptor is moved into the shared pointer below.
    servedSocks_ = listenAddr(ln);
  }
  auto shared = std::make_shared<net::tcp::acceptor>(std::move(ln));
  // The list and the accept loop share ownership, so clearing the list after a close does not
  // destroy an acceptor the coroutine still uses. Both steps run on the loop, and capturing by
  // reference works because runSync returns only once they are done.
  ex_.loop.runSync([&] {
    proxyListeners_.push_back(shared);
    net::asio::co_spawn(ex_.loop.executor(), serveSocks(shared, *engine_, stats_), net::asio::detached);
  });
}

void Control::serveHTTPOn(net::tcp::acceptor ln) {
  {
    std::lock_guard lock(servedMu_);
    servedHTTP_ = listenAddr(ln);
  }
  auto shared = std::make_shared<net::tcp::acceptor>(std::move(ln));
  ex_.loop.runSync([&] {
    proxyListeners_.push_back(shared);
    net::asio::co_spawn(ex_.loop.executor(), serveHTTPProxy(shared, *engine_, stats_), net::asio::detached);
  });
}

std::unique_ptr<Router> Control::routes() {
  auto r = std::make_unique<Router>(ex_.loop.executor(), ex_.pool);
  // A full account lane answers in the same failure envelope as the account endpoints, so the page
  // needs no special case for it.
  r->setAccountLane(AccountLane{ex_.accountPool, kAccountLaneRequests, [](const Request&, Reply& rep) {
                                  acctFail(rep, unreachableMsg(errAccountLaneFull()));
                                }});
  registerStatusRoutes(*r, StatusDeps{config_, *engine_, stats_, socks5_, session_, apiRace_});
  registerConnectionRoutes(*r, ConnectionDeps{config_, connection_, tun_, sysproxy_, ex_.pool});
  // The function is looked up when a quit request arrives, so one set after the route table was
  // built is still found.
  registerQuitRoutes(*r, QuitDeps{connection_, [this] { return shutdownFn(); }, ex_.loop.executor()});
  registerRelayRoutes(*r, RelayDeps{config_, *engine_});
  registerModeRoutes(*r, ModeDeps{config_, *engine_, connection_, tun_, sysproxy_});
  registerNodeRoutes(*r, NodeDeps{config_, *engine_, accountNodes_, acct_, ex_.pool, ex_.accountPool});
  registerRulesRoutes(*r, RulesDeps{ruleUpdates_});
  // Both addresses are copied under one lock, so the page sees a matching pair.
  auto served = [this] {
    std::lock_guard lock(servedMu_);
    return ProxyAddrs{servedSocks_, servedHTTP_};
  };
  registerListenerRoutes(*r, ListenerDeps{config_, socks5_, served});
  registerLogRoutes(*r, LogDeps{base::stdlog()});
  registerAccountRoutes(*r, AccountDeps{config_, acct_, std::string(settings::kDistributionCode)});
  registerShopRoutes(*r, ShopDeps{config_, acct_, payLinks_});
  registerMemberRoutes(*r, MemberDeps{config_, acct_});
  registerUpdateRoutes(*r, UpdateDeps{acct_});
  registerPage(*r);
  return r;
}

// The core:: prefix is needed: inside the class the plain name finds this member, which takes no
// arguments and hides the free function.
void Control::loadStartupAccountNodes() { core::loadStartupAccountNodes(config_, acct_, accountNodes_); }

bool Control::stopTraffic(std::chrono::milliseconds limit) {
  // Listeners go first, so that no new client arrives while the parts behind them are stopping.
  // Clearing the list also lets the destructor skip the loop, which may have finished by then.
  ex_.loop.runSync([&] {
    boost::system::error_code ignored;
    for (auto& ln : proxyListeners_) ln->close(ignored);
    proxyListeners_.clear();
  });
  {
    // Emptied so that the listener routes no longer report addresses that are closed.
    std::lock_guard lock(servedMu_);
    servedSocks_.clear();
    servedHTTP_.clear();
  }
  socks5_.stop();
  ruleUpdates_.stop();
  presence_.stop();
  session_.stop();
  acct_.stop();
  apiRace_.stop();
  registration_.stop();
  tun_.stop();  // routes and DNS back as they were, while the loop still runs
  engine_->stop();
  connection_.abandon();
  // Comes after the listeners are gone, so no new client can take the place of those closed here
  // while waitNoConns waits.
  engine_->closeActiveConns();
  return engine_->waitNoConns(limit);
}

}  // namespace core
