// The routing-mode endpoints: smart or global routing with its options, and administrator rights.
#pragma once

#include "core/control/config_store.h"
#include "core/control/connection.h"
#include "core/control/router.h"
#include "core/control/system_proxy.h"
#include "core/control/tun_mode.h"
#include "core/engine/exchanger.h"

namespace core {

struct ModeDeps {
  ConfigStore& config;
  exchanger& engine;
  Connection& connection;
  TunMode& tun;
  SystemProxy& sysproxy;
};

void registerModeRoutes(Router& r, const ModeDeps& d);

}  // namespace core
