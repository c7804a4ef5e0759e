// TUN mode's routes, DNS and adapter address on the system the client runs on: the switch, the
// default route and the adapter's set-up of the tools platform::tunRouteTools() names. And
// undoing a record of either switch, whichever system's it is.
#include "core/tunroute/route_switch.h"
#include "core/tunroute/runner.h"
#include "platform/network_tools.h"

namespace core {

namespace {

bool viaRouteAndNetworksetup() {
  switch (platform::tunRouteTools()) {
    case platform::TunRouteTools::RouteAndNetworksetup:
      return true;
    case platform::TunRouteTools::IpAndResolvConf:
      break;
  }
  return false;
}

}  // namespace

DefaultRoute defaultRoute() { return viaRouteAndNetworksetup() ? defaultRouteDarwin() : defaultRouteLinux(); }

std::unique_ptr<RouteSwitch> makeRouteSwitch(RouteTarget target) {
  if (viaRouteAndNetworksetup()) return makeDarwinRouteSwitch(std::move(target));
  return std::make_unique<LinuxRouteSwitch>(std::move(target), "/etc/resolv.conf");
}

base::Error configureAdapter(const std::string& device) {
  return viaRouteAndNetworksetup() ? configureAdapterDarwin(device) : configureAdapterLinux(device);
}

void undoRecordedRoutes(const wire::Json& record) {
  if (auto rec = linuxRecordFromJson(record)) {
    undoLinuxRecord(*rec);
    return;
  }
  try {
    if (!record.is_object() || record.value("system", "") != "darwin") return;
    RouteTarget t{record.at("device").get<std::string>(), record.at("bypass").get<std::vector<std::string>>()};
    std::optional<std::vector<ServiceDns>> dns;
    if (record.contains("dns")) {
      dns.emplace();
      for (const auto& entry : record.at("dns"))
        dns->push_back({entry.at(0).get<std::string>(), entry.at(1).get<std::vector<std::string>>()});
    }
    makeDarwinRouteSwitch(std::move(t), std::move(dns))->deactivate();
  } catch (const wire::Json::exception&) {
  }
}

}  // namespace core
