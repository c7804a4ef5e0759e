// The controller in the test's own process: the same route table, guard and handlers as the
// service builds, driven without a socket. A temporary configuration folder; the broker, the
// bridge and the node are whatever the test points the configuration at.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/control/controller.h"
#include "core/control/guard.h"
#include "lib/base/json.h"
#include "lib/net/loop.h"
#include "tests/support/tempdir.h"

namespace controltest {

inline constexpr const char* kControlAddr = "127.0.0.1:9976";
inline constexpr int kBackgroundThreads = 2;

class Harness {
 public:
  // `configure` shapes the configuration the controller starts with (defaults otherwise).
  explicit Harness(const std::function<void(core::Config&)>& configure = {})
      : pool_(8), background_(kBackgroundThreads), accountPool_(4) {
    core::Config cfg;
    cfg.BrokerURL = "http://127.0.0.1:9";  // nothing listens there
    cfg.ControlAddr = kControlAddr;
    if (configure) configure(cfg);
    path_ = dir_.file("dorvinet-client.json");
    ctl_ = std::make_unique<core::Control>(path_, cfg, dir_.path().string(),
                                           core::Executors{loop_, pool_, background_.get_executor(), accountPool_});
    routes_ = ctl_->routes();
    dispatch_ = core::guardControl(*routes_, kControlAddr);
  }

  ~Harness() {
    ctl_->stopTraffic(std::chrono::seconds(3));
    pool_.join();
    accountPool_.join();
    background_.join();
    // Tasks on the loop may use the controller until they end: let them end first.
    if (!loop_.drain(std::chrono::seconds(5))) std::abort();
    routes_.reset();
    ctl_.reset();
  }

  // One request through the guard and the route table, as the page sends it (Host set unless
  // `headers` names one; names in lower case). `hangUp`, when given, is the request's event for
  // its client going away: firing it is the client hanging up.
  core::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}, net::EventPtr hangUp = nullptr) {
    core::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    bool hostGiven = false;
    for (auto& [k, v] : headers) {
      req.headers.emplace(k, v);
      hostGiven = hostGiven || k == "host";
    }
    if (!hostGiven) req.headers.emplace("host", kControlAddr);
    req.body = body;
    req.cancel = hangUp ? std::move(hangUp) : net::Event::create(loop_.executor());
    return net::runBlocking(loop_.executor(), dispatch_(std::move(req)));
  }
  core::Reply post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }
  core::Reply get(const std::string& target) { return call("GET", target); }
  static wire::Json json(const core::Reply& r) { return wire::Json::parse(r.body); }

  // Waits until every job posted to the background executor before this call has ended (the
  // presence pass of a connect or disconnect, for example): one job per background thread, each
  // held until all have started, so no earlier job is left queued or running.
  void settleBackground() {
    std::latch allStarted(kBackgroundThreads), allDone(kBackgroundThreads);
    for (int i = 0; i < kBackgroundThreads; ++i) {
      boost::asio::post(background_, [&] {
        allStarted.arrive_and_wait();
        allDone.count_down();
      });
    }
    allDone.wait();
  }

  core::Control& ctl() { return *ctl_; }
  net::NetLoop& loop() { return loop_; }
  const std::string& configPath() const { return path_; }
  wire::Json file() const { return wire::Json::parse(testsupport::readFile(path_)); }
  testsupport::TempDir& dir() { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  net::NetLoop loop_;
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool background_;
  boost::asio::thread_pool accountPool_;
  std::unique_ptr<core::Control> ctl_;
  std::unique_ptr<core::Router> routes_;
  core::Dispatch dispatch_;
};

}  // namespace controltest
