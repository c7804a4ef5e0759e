// The routing-mode endpoints: smart or global routing with its options, and administrator rights.
#pragma once

#include "core/config/config_store.h"
#include "core/connect/connection.h"
#include "core/connect/system_proxy.h"
#include "core/control/router.h"
#include "core/engine/exchanger.h"
#include "core/tunmode/tun_mode.h"

namespace core {

struct ModeDeps {
  ConfigStore& config;
  Exchanger& engine;
  Connection& connection;
  TunMode& tun;
  SystemProxy& sysproxy;
};

void registerModeRoutes(Router& r, const ModeDeps& d);

}  // namespace core
