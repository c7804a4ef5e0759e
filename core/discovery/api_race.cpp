/*
 * Runs the endpoint race and applies its result to the account client, the configuration and the
 * reported route. Callers of refreshAPIBase share one race through a future guarded by apiMu_.
 */
#include "core/discovery/api_race.h"

#include "core/apicache/address.h"
#include "core/config/api_state.h"
#include "lib/base/log.h"

namespace core {

ApiRace::ApiRace(ConfigStore& config, AcctClient& acct, net::Executor loop, OptionsFn options)
    : config_(config),
      acct_(acct),
      options_(options ? std::move(options) : [] { return apiRaceOptionsFromEnv(apiCachePath()); }),
      stop_(base::Cancel::make()),
      rt_{std::move(loop), routes_, stop_} {}

ApiRace::~ApiRace() {
  // Cancelling first lets running fetches end early, so that join does not wait out their time
  // limits.
  stop_->cancel();
  routes_.join();
}

void ApiRace::stop() { stop_->cancel(); }

std::string ApiRace::route() const {
  std::lock_guard lock(apiMu_);
  return apiRoute_;
}

SettledBase ApiRace::runAPIRace() {
  auto opts = options_();
  auto out = resolveAPIBase(rt_, opts);
  if (out.err) {
    base::logf("api 竞速失败，沿用当前地址 %s: %v", acct_.currentBase(), out.err);
    return {};
  }
  std::string apiURL = apiBaseToURL(out.base);
  bool changed = !equalURL(apiURL, acct_.currentBase());
  if (changed) {
    acct_.setBase(apiURL);
    config_.change([&](Config& c) { c.APIURL = apiURL; });  // also writes the cache
  }
  {
    std::lock_guard lock(apiMu_);
    apiRoute_ = out.line;
  }
  base::logf("api route: source=%s learned=%s effective=%s changed=%t", out.line, out.base, apiURL, changed);
  return {out.base, out.line};
}

bool ApiRace::refreshAPIBase(const std::string& failedBase) {
  // The lock is released before a race or a wait, since runAPIRace takes apiMu_ itself.
  std::unique_lock lock(apiMu_);
  if (apiInflight_) {
    // The copied future stays valid after the racing thread resets apiInflight_.
    auto running = *apiInflight_;
    lock.unlock();
    running.wait();
  } else if (apiLastAt_ && std::chrono::steady_clock::now() - *apiLastAt_ < kAPIRaceWindow) {
    lock.unlock();
  } else {
    std::promise<void> done;
    apiInflight_ = done.get_future().share();
    lock.unlock();
    try {
      runAPIRace();
    } catch (const std::exception& e) {  // the waiters must be released whatever happened
      base::logf("api 竞速失败，沿用当前地址 %s: %s", acct_.currentBase(), e.what());
    }
    lock.lock();
    // A failed race starts the window too.
    apiLastAt_ = std::chrono::steady_clock::now();
    apiInflight_.reset();
    lock.unlock();
    done.set_value();
  }
  // True without a new race when an earlier one already moved the client away from failedBase.
  return !equalURL(acct_.currentBase(), failedBase);
}

}  // namespace core
