// The relay network's side of the control API: its credentials, its node list, and the address
// the outside world sees through the path in use.
#pragma once

#include "core/config/config_store.h"
#include "core/control/router.h"
#include "core/engine/exchanger.h"

namespace core {

struct RelayDeps {
  ConfigStore& config;
  Exchanger& engine;
};

void registerRelayRoutes(Router& r, const RelayDeps& d);

}  // namespace core
