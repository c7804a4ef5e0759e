/*
 * Picks networksetup for proxies, and route with networksetup for tunnel routes.
 */
#include "platform/network_tools.h"

namespace platform {

ProxyTools proxyTools() { return ProxyTools::Networksetup; }
TunRouteTools tunRouteTools() { return TunRouteTools::RouteAndNetworksetup; }

}  // namespace platform
