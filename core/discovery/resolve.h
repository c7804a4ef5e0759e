// The endpoint race: up to three routes asked at once for the account service's configuration
// document (the cached address, the built-in one, the signed function); the first answer wins,
// and an address it names is probed and learned.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "core/discovery/fetch.h"
#include "core/discovery/options.h"
#include "lib/base/error.h"
#include "lib/httpc/client.h"
#include "lib/net/asio.h"

namespace core {

// The built-in configuration URL: the default account-service address followed by "/config".
std::string defaultConfigURL();

// Where a race runs. The routes are refereed on the network loop and fetch on `pool` (one
// thread per route at once); `stop`, cancelled at shut-down, ends every fetch at once.
struct RaceRuntime {
  net::Executor loop;
  boost::asio::thread_pool& pool;
  base::CancelPtr stop;
};

// The base address found and the route's description ("direct", "cache(HOST)",
// "api(HOST) ← 学自 lambda", ...), or the race's error (with the line when it has one).
struct RaceOutcome {
  std::string base;
  std::string line;
  base::Error err;
};

// One race. Blocking: call it from the control pool or the background, never the network loop.
RaceOutcome resolveAPIBase(const RaceRuntime& rt, const ApiRaceOptions& opts);

struct SettledBase {
  std::string base;
  std::string line;
};
// The learning step after route `name` won with `data`: the address its document names when
// that answers within 1.5 s (and is then written to the cache), else the route's own base.
SettledBase settleWinner(std::string_view name, std::string_view data, const ApiRaceOptions& opts,
                         const httpc::Client& learner, std::string_view cachedBase,
                         const base::CancelPtr& stop = nullptr);

}  // namespace core
