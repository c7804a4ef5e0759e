// Keeping the account service's address current: the endpoint race run once at start-up and
// again, at most once per 30 s, when an account call cannot reach the service. A race that
// finds another address moves the account client, the configuration and the cache to it.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "core/account/client.h"
#include "core/config/config_store.h"
#include "core/discovery/resolve.h"
#include "lib/httpc/client.h"
#include "lib/net/asio.h"

namespace core {

// The shortest time between the end of one race and the start of the next.
inline constexpr std::chrono::seconds kAPIRaceWindow{30};

class ApiRace {
 public:
  using OptionsFn = std::function<ApiRaceOptions()>;
  // `loop`: the network loop, which referees the routes. `options` gives each race its options
  // (by default read from the environment, with the API cache in its usual place).
  ApiRace(ConfigStore& config, AcctClient& acct, net::Executor loop, OptionsFn options = {});
  ~ApiRace();
  ApiRace(const ApiRace&) = delete;
  ApiRace& operator=(const ApiRace&) = delete;

  // Runs a race unless one is running (then waits for it) or the last one ended less than 30 s
  // ago. True when the account client's base now differs from `failedBase`. Blocking.
  bool refreshAPIBase(const std::string& failedBase);
  // One race and its application; the base and the route's line (both empty when it failed).
  SettledBase runAPIRace();
  // The route in use, for the status ("" until a race succeeds).
  std::string route() const;
  // Shut-down: a race in flight ends at once, later ones fail at once.
  void stop();

 private:
  ConfigStore& config_;
  AcctClient& acct_;
  OptionsFn options_;
  base::CancelPtr stop_;
  boost::asio::thread_pool routes_{3};  // one fetch per route at once
  RaceRuntime rt_;

  mutable std::mutex apiMu_;
  std::optional<std::shared_future<void>> apiInflight_;
  std::optional<std::chrono::steady_clock::time_point> apiLastAt_;
  std::string apiRoute_;
};

}  // namespace core
