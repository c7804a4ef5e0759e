// The connection endpoints: status, connect, disconnect, quit, the relay network's credentials,
// its node list, and the exit address.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "core/control/system_proxy.h"

#include "core/control/api_race.h"
#include "core/control/config_store.h"
#include "core/control/connection.h"
#include "core/control/extra_listener.h"
#include "core/control/router.h"
#include "core/control/session_watch.h"
#include "core/engine/exchanger.h"
#include "core/traffic/stats.h"

namespace core {

struct ConnectionDeps {
  ConfigStore& config;
  exchanger& engine;
  stats& counters;
  Connection& connection;
  ExtraListener& socks5;
  TunMode& tun;
  SystemProxy& sysproxy;
  SessionWatch& session;  // the "kicked" message
  const ApiRace& apiRace;  // the route in use ("api_route")
  // The controller's shut-down function as it stands (empty: none), run 200 ms after /v1/quit
  // has answered.
  std::function<std::function<void()>()> shutdownFn;
  net::Executor loop;
  boost::asio::thread_pool& pool;
};

void registerConnectionRoutes(Router& r, const ConnectionDeps& d);

}  // namespace core
