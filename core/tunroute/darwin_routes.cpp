/*
 * Switches macOS routing and DNS over to the TUN device and back by running the system's route and
 * networksetup tools and parsing their text. activate() adds host routes for the bypass addresses
 * through the physical gateway, then the half-space routes, then replaces the DNS servers of the
 * network services. Before the routes and again before the DNS change it reports a JSON record,
 * from which a later switch can be built to run deactivate(). The device, the bypass list and dns_
 * are the shared state that ties the three operations together.
 */
#include <arpa/inet.h>

#include "core/apicache/address.h"
#include "core/sysproxy/sysproxy.h"
#include "core/tunroute/commands.h"
#include "core/tunroute/route_switch.h"
#include "lib/base/log.h"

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

// Both fields come from a single run of the command, so the gateway and the interface describe the
// same route.
DefaultRoute defaultRouteDarwin() {
  auto r = runCmd("route", {"-n", "get", "default"});
  if (r.err) return {};
  return {parseDarwinGateway(r.out), parseDarwinRouteField(r.out, "interface:")};
}

std::vector<std::string> parseDarwinDnsServers(const std::string& output) {
  std::vector<std::string> servers;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string line = trimSpace(std::string_view(output).substr(pos, nl - pos));
    pos = nl + 1;
    in_addr v4{};
    in6_addr v6{};
    bool address = ::inet_pton(AF_INET, line.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, line.c_str(), &v6) == 1;
    // Parsing as an address is the filter: a sentence saying that no servers are set is dropped
    // and leaves an empty list. The tunnel's own resolver is skipped too, so it is not recorded as
    // a server to restore.
    if (address && line != kTunDnsIP) servers.push_back(line);
  }
  return servers;
}

namespace {

class DarwinRouteSwitch : public RouteSwitch {
 public:
  // `dns`: the services' own servers from a record; none for a record of an earlier version,
  // which did not keep them (its off sequence empties every service's servers).
  DarwinRouteSwitch(RouteTarget target, std::optional<std::vector<ServiceDns>> dns)
      : target_(std::move(target)), dns_(std::move(dns)) {}

  base::Error activate() override {
    // From here dns_ holds a list, even if empty, so a deactivate() after an early return does not
    // take the branch that empties the servers of all services.
    dns_ = std::vector<ServiceDns>{};
    report(record());
    // Read before the half-space routes exist, so this is the physical network's gateway.
    std::string gateway = defaultGatewayDarwin();
    if (!gateway.empty()) {
      for (const auto& ip : target_.bypassIPs) runCmd("route", {"-n", "add", "-host", ip, gateway});
    }
    for (const char* half : kTunHalfSpaces) {
      if (auto err = commandError(runCmd("route", {"-n", "add", "-net", half, "-interface", target_.device})))
        return err;
    }
    for (const char* half : kTunHalfSpaces6) {
      if (auto err =
              commandError(runCmd("route", {"-n", "add", "-inet6", "-net", half, "-interface", target_.device}))) {
        base::logf("tun: IPv6 is not captured: %v", err);
        // Without the first half the second is not tried, and IPv4 capture goes on.
        break;
      }
    }
    auto services = networkServices();
    if (!services) return {};
    // Each service's own servers are kept before anything changes, so they come back afterwards.
    for (const auto& svc : *services) {
      auto r = runCmd("networksetup", {"-getdnsservers", svc});
      if (auto err = commandError(r)) {
        base::logf("tun: DNS servers of %q unknown, left as they are: %v", svc, err);
        // A service skipped here is missing from dns_, so neither the change below nor
        // deactivate() touches it.
        continue;
      }
      dns_->push_back({svc, parseDarwinDnsServers(r.out)});
    }
    // Reported again now that the servers are known and before the loop below overwrites them.
    report(record());
    for (const auto& d : *dns_) runCmd("networksetup", {"-setdnsservers", d.service, kTunDnsIP});
    return {};
  }

  // The old host route goes first because an add for an existing destination would fail. An empty
  // `gw.via` leaves the addresses without a host route until a later call brings a gateway. The
  // record stays valid, as it names the addresses and not the gateway.
  void followGateway(const DefaultRoute& gw) override {
    for (const auto& ip : target_.bypassIPs) {
      runCmd("route", {"-n", "delete", "-host", ip});
      if (!gw.via.empty()) runCmd("route", {"-n", "add", "-host", ip, gw.via});
    }
  }

  void deactivate() override {
    for (const char* half : kTunHalfSpaces) runCmd("route", {"-n", "delete", "-net", half, "-interface", target_.device});
    for (const char* half : kTunHalfSpaces6)
      runCmd("route", {"-n", "delete", "-inet6", "-net", half, "-interface", target_.device});
    for (const auto& ip : target_.bypassIPs) runCmd("route", {"-n", "delete", "-host", ip});
    if (dns_) {
      for (const auto& d : *dns_) {
        std::vector<std::string> args{"-setdnsservers", d.service};
        // networksetup takes the word "Empty" to clear a service's list, which returns it to
        // having no servers of its own.
        if (d.servers.empty()) args.emplace_back("Empty");
        args.insert(args.end(), d.servers.begin(), d.servers.end());
        runCmd("networksetup", args);
      }
    } else if (auto services = networkServices()) {
      for (const auto& svc : *services) runCmd("networksetup", {"-setdnsservers", svc, "Empty"});
    }
    // An empty list rather than no value: a second deactivate() then changes no DNS settings.
    dns_ = std::vector<ServiceDns>{};
    report(nullptr);
  }

  // The off sequence needs the device, the bypass addresses and the services' own servers.
  wire::Json record() const {
    wire::Json j = {{"system", "darwin"}, {"device", target_.device}, {"bypass", target_.bypassIPs}};
    if (dns_) {
      wire::Json dns = wire::Json::array();
      for (const auto& d : *dns_) dns.push_back(wire::Json::array({d.service, d.servers}));
      j["dns"] = dns;
    }
    return j;
  }

 private:
  RouteTarget target_;
  std::optional<std::vector<ServiceDns>> dns_;
};

}  // namespace

std::unique_ptr<RouteSwitch> makeDarwinRouteSwitch(RouteTarget target,
                                                   std::optional<std::vector<ServiceDns>> recordedDns) {
  return std::make_unique<DarwinRouteSwitch>(std::move(target), std::move(recordedDns));
}

}  // namespace core
