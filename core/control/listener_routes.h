// The extra SOCKS5 listener's endpoint.
#pragma once

#include "core/config/config_store.h"
#include "core/control/router.h"
#include "core/proxy/extra_listener.h"

namespace core {

struct ListenerDeps {
  ConfigStore& config;
  ExtraListener& socks5;
};

void registerListenerRoutes(Router& r, const ListenerDeps& d);

}  // namespace core
