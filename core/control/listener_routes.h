// The extra SOCKS5 listener's endpoint.
#pragma once

#include "core/control/config_store.h"
#include "core/control/extra_listener.h"
#include "core/control/router.h"

namespace core {

struct ListenerDeps {
  ConfigStore& config;
  ExtraListener& socks5;
};

void registerListenerRoutes(Router& r, const ListenerDeps& d);

}  // namespace core
