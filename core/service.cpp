#include "core/service.h"

#include "core/recovery/journal.h"

#include "core/config/load.h"
#include "core/control/guard.h"
#include "lib/base/log.h"
#include "lib/httpc/client.h"
#include "lib/net/tcp.h"
#include "platform/system.h"

namespace core {

using namespace std::chrono_literals;

namespace {
// Enough that a page's usual parallel requests never wait, even while a few account calls hang
// for their whole time limit.
constexpr int kControlThreads = 16;
// Tickers and downloads: a rule download may take minutes, a presence pass or session check up
// to two account-service time limits (a pass that waits for the one in progress holds its thread
// too), and a first start's registration the broker's 30 s; the other tickers must still run
// meanwhile.
constexpr int kBackgroundThreads = 5;
// Requests that wait on the account service: each may take the service's whole time limit.
constexpr int kAccountThreads = 8;
}  // namespace

base::Result<net::tcp::acceptor> listenRetry(net::Executor ex, const std::string& addr, const StartStop& stop) {
  auto first = std::chrono::steady_clock::now();
  for (;;) {
    auto ln = net::listenTcp(ex, addr);
    if (ln) return ln;
    if (std::chrono::steady_clock::now() - first > 15s) return ln.error();
    if (stop.sleepFor(300ms)) return errStartStopped();
  }
}

base::Result<net::tcp::acceptor> listenRetry(net::Executor ex, const std::string& addr) {
  StartStop never;
  return listenRetry(std::move(ex), addr, never);
}

base::Result<std::unique_ptr<Service>> Service::Start(const std::string& cfgPath) {
  StartStop never;
  return Start(cfgPath, never);
}

base::Result<std::unique_ptr<Service>> Service::Start(const std::string& cfgPath, StartStop& stop) {
  auto loaded = loadConfig(cfgPath, stop);
  if (!loaded) return loaded.error();
  // Before anything changes the system again: what a crashed run left, put back.
  restoreLeftovers(recoveryJournalPath(loaded->path));

  std::unique_ptr<Service> svc(new Service());
  svc->rulesDir_ = loaded->dir;
  // The rule lists load in the background from here on, beside the rest of start-up: a lookup
  // that comes first waits for them, the status does not.
  svc->background_ = std::make_unique<boost::asio::thread_pool>(kBackgroundThreads);
  svc->rules_ = china::StartAutoUpdate(svc->rulesDir_, {}, svc->background_->get_executor());
  svc->loop_ = std::make_unique<net::NetLoop>();
  svc->pool_ = std::make_unique<boost::asio::thread_pool>(kControlThreads);
  svc->accountPool_ = std::make_unique<boost::asio::thread_pool>(kAccountThreads);

  Config cfg = loaded->cfg;
  svc->ctl_ = std::make_unique<Control>(
      loaded->path, cfg, svc->rulesDir_,
      Executors{*svc->loop_, *svc->pool_, svc->background_->get_executor(), *svc->accountPool_});

  if (!cfg.HTTPAddr.empty()) {
    if (auto ln = listenRetry(svc->loop_->executor(), cfg.HTTPAddr, stop)) {
      svc->ctl_->serveHTTPOn(std::move(*ln));
      base::logf("http proxy listening at %s", cfg.HTTPAddr);
    }
  }
  if (stop.stopped()) return errStartStopped();
  if (!cfg.SocksAddr.empty()) {
    if (auto ln = listenRetry(svc->loop_->executor(), cfg.SocksAddr, stop)) {
      svc->ctl_->serveSocksOn(std::move(*ln));
      base::logf("socks5 listening at %s", cfg.SocksAddr);
    }
  }
  if (stop.stopped()) return errStartStopped();
  if (cfg.Socks5Enabled) {
    if (auto err = svc->ctl_->socks5().start(cfg.Socks5Addr)) base::logf("socks5 proxy: %v", err);
  }
  svc->ctl_->startSessionWatch();
  svc->ctl_->startPresence();
  if (cfg.Mode == "tun") {
    if (!platform::isElevated()) {
      base::logf("tun: not elevated, starting in smart mode (global routing needs administrator)");
      svc->ctl_->config().changeInMemory([](Config& c) { c.Mode = "socks"; });  // the file keeps "tun"
      svc->ctl_->config().push();
    } else {
      // TUN mode changes the system's routes: once begun, start-up runs to its end.
      if (!stop.commit()) return errStartStopped();
      svc->ctl_->tun().start();
    }
  }

  svc->routes_ = svc->ctl_->routes();
  base::logf("control API + GUI on http://%s", cfg.ControlAddr);
  svc->srv_ = std::make_unique<ControlServer>(*svc->loop_, guardControl(*svc->routes_, cfg.ControlAddr));

  auto ln = listenRetry(svc->loop_->executor(), cfg.ControlAddr, stop);
  if (!ln) return ln.error();

  ControlServer* srv = svc->srv_.get();
  svc->ctl_->setShutdown([srv] { srv->close(); });
  Service* self = svc.get();
  svc->srv_->serve(std::move(*ln), [self](base::Error outcome) {
    std::lock_guard lock(self->serveMu_);
    if (!self->serveOutcome_) self->serveOutcome_ = outcome;
    self->serveCv_.notify_all();
  });
  // Once the page can be served: the HTTP library (loading it costs a few milliseconds of both
  // cores), where the account service is now, and the account's nodes, so that the page and
  // "auto" have them soon.
  boost::asio::post(*svc->pool_, [] { httpc::prepare(); });
  boost::asio::post(*svc->background_, [ctl = svc->ctl_.get()] { ctl->findAPIBase(); });
  boost::asio::post(*svc->background_, [ctl = svc->ctl_.get()] { ctl->loadStartupAccountNodes(); });
  // A first start's registration at the broker, too, runs beside the service and not before it:
  // a broker that takes the connection and never answers, or drops every packet, holds the call
  // for its whole 30 s, and until then the page, the status and quit would not answer. The
  // credentials reach the routing engine and the file when they come; a shut-down abandons it.
  boost::asio::post(*svc->background_, [ctl = svc->ctl_.get()] { ctl->registerAtBroker(); });
  return svc;
}

Service::~Service() {
  // Stop accepting and close what is open; abandon what waits.
  if (srv_) srv_->close();
  rules_.stop();
  bool idle = !ctl_ || ctl_->stopTraffic(3s);
  // Requests and background work still running finish (their waits were cut short above).
  if (pool_) pool_->join();
  if (accountPool_) accountPool_->join();
  if (background_) background_->join();
  // The network loop finishes every task it still carries; only then may what they use go.
  if (loop_ && !(idle && loop_->drain(2s))) {
    base::logf("shutting down: connections still busy; leaving them to the end of the process");
    loop_->halt();
    // Tasks left on the stopped loop may still refer to these: never destroy them.
    (void)srv_.release();
    (void)routes_.release();
    (void)ctl_.release();
    (void)loop_.release();
    return;
  }
  srv_.reset();
  routes_.reset();
  ctl_.reset();
  loop_.reset();
}

base::Error Service::Stop() { return srv_->close(); }

base::Error Service::Wait() {
  std::unique_lock lock(serveMu_);
  serveCv_.wait(lock, [&] { return serveOutcome_.has_value(); });
  return *serveOutcome_;
}

std::string Service::ControlURL() const { return ctl_->controlURL(); }

}  // namespace core
