#include "core/apicache/address.h"
#include "core/sysproxy/sysproxy.h"
#include "core/tunroute/commands.h"
#include "core/tunroute/route_switch.h"

namespace core {

std::string parseDarwinGateway(const std::string& routeOutput) {
  return parseDarwinRouteField(routeOutput, "gateway:");
}

std::string parseDarwinRouteField(const std::string& routeOutput, std::string_view key) {
  size_t pos = 0;
  while (pos < routeOutput.size()) {
    size_t nl = routeOutput.find('\n', pos);
    if (nl == std::string::npos) nl = routeOutput.size();
    std::string line = trimSpace(std::string_view(routeOutput).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.rfind(key, 0) == 0) return trimSpace(std::string_view(line).substr(key.size()));
  }
  return {};
}

std::string defaultGatewayDarwin() {
  auto r = runCmd("route", {"-n", "get", "default"});
  if (r.err) return {};
  return parseDarwinGateway(r.out);
}

DefaultRoute defaultRouteDarwin() {
  auto r = runCmd("route", {"-n", "get", "default"});
  if (r.err) return {};
  return {parseDarwinGateway(r.out), parseDarwinRouteField(r.out, "interface:")};
}

namespace {

class DarwinRouteSwitch : public RouteSwitch {
 public:
  explicit DarwinRouteSwitch(RouteTarget target) : target_(std::move(target)) {}

  base::Error activate() override {
    report(record(target_));
    // Read before the half-space routes exist, so this is the physical network's gateway.
    std::string gateway = defaultGatewayDarwin();
    if (!gateway.empty()) {
      for (const auto& ip : target_.bypassIPs) runCmd("route", {"-n", "add", "-host", ip, gateway});
    }
    for (const char* half : kTunHalfSpaces) {
      if (auto err = commandError(runCmd("route", {"-n", "add", "-net", half, "-interface", target_.device})))
        return err;
    }
    if (auto services = networkServices()) {
      for (const auto& svc : *services) runCmd("networksetup", {"-setdnsservers", svc, kTunDnsIP});
    }
    return {};
  }

  void followGateway(const DefaultRoute& gw) override {
    for (const auto& ip : target_.bypassIPs) {
      runCmd("route", {"-n", "delete", "-host", ip});
      if (!gw.via.empty()) runCmd("route", {"-n", "add", "-host", ip, gw.via});
    }
  }

  void deactivate() override {
    for (const char* half : kTunHalfSpaces) runCmd("route", {"-n", "delete", "-net", half, "-interface", target_.device});
    for (const auto& ip : target_.bypassIPs) runCmd("route", {"-n", "delete", "-host", ip});
    if (auto services = networkServices()) {
      for (const auto& svc : *services) runCmd("networksetup", {"-setdnsservers", svc, "Empty"});
    }
    report(nullptr);
  }

  // The off sequence needs no more than the device and the bypass addresses.
  static wire::Json record(const RouteTarget& t) {
    return {{"system", "darwin"}, {"device", t.device}, {"bypass", t.bypassIPs}};
  }

 private:
  RouteTarget target_;
};

}  // namespace

std::unique_ptr<RouteSwitch> makeDarwinRouteSwitch(RouteTarget target) {
  return std::make_unique<DarwinRouteSwitch>(std::move(target));
}

}  // namespace core
