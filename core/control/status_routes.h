// The status the page polls: connection, mode, listeners, rules, traffic, the account's e-mail
// and the account service's route.
#pragma once

#include "core/config/config_store.h"
#include "core/control/router.h"
#include "core/discovery/api_race.h"
#include "core/engine/exchanger.h"
#include "core/proxy/extra_listener.h"
#include "core/session/session_watch.h"
#include "core/traffic/stats.h"

namespace core {

struct StatusDeps {
  ConfigStore& config;
  Exchanger& engine;
  Stats& counters;
  ExtraListener& socks5;
  SessionWatch& session;   // the "kicked" message
  const ApiRace& apiRace;  // the route in use ("api_route")
};

void registerStatusRoutes(Router& r, const StatusDeps& d);

}  // namespace core
