/*
 * Answers which proxy and TUN route tools apply on Linux.
 */
#include "platform/network_tools.h"

namespace platform {

ProxyTools proxyTools() { return ProxyTools::Gsettings; }
TunRouteTools tunRouteTools() { return TunRouteTools::IpAndResolvConf; }

}  // namespace platform
