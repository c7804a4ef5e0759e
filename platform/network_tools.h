// Which tools change this system's network settings: the desktop's proxy settings, and TUN
// mode's adapter address, routes and DNS servers. What each tool is told, in which order, and how
// its output is read is portable code in core (core/sysproxy, core/tunroute), compiled and tested
// on every system against stand-in programs on PATH; which of them applies is the one answer that
// depends on the system, given here by platform/<os>/network_tools.cpp. A new system names the
// tools it shares with these; one with tools of its own adds them beside these in core.
#pragma once

namespace platform {

enum class ProxyTools {
  Networksetup,  // networksetup(8), for every enabled network service (macOS)
  Gsettings,     // GNOME's org.gnome.system.proxy through gsettings(1), when it is installed
};

enum class TunRouteTools {
  RouteAndNetworksetup,  // ifconfig(8) and route(8); DNS servers set per network service with networksetup(8) (macOS)
  IpAndResolvConf,       // ip(8); DNS by replacing /etc/resolv.conf (Linux)
};

ProxyTools proxyTools();
TunRouteTools tunRouteTools();

}  // namespace platform
