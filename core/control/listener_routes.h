// The extra SOCKS5 listener's endpoint, and where the client's local proxies listen.
#pragma once

#include <functional>
#include <string>

#include "core/config/config_store.h"
#include "core/control/router.h"
#include "core/proxy/extra_listener.h"

namespace core {

// Where the main proxies listen; "" for one that does not run.
struct ProxyAddrs {
  std::string socks;
  std::string http;
};

struct ListenerDeps {
  ConfigStore& config;
  ExtraListener& socks5;
  std::function<ProxyAddrs()> proxies;
};

void registerListenerRoutes(Router& r, const ListenerDeps& d);

}  // namespace core
