/*
 * Runs one TUN device's life: address, routes and DNS on, off and on again, then a single final
 * stop. bringUp calls the given configure step before Activate, and a failure of either stops the
 * runner for good. amu_ covers active_ and the calls into the route switch, dmu_ covers dead_.
 * Stop holds dmu_ while Deactivate takes amu_, so code holding amu_ must not take dmu_.
 */
#include "core/tunroute/runner.h"

#include <arpa/inet.h>

#include "core/tunroute/commands.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace core {

TunRunner::TunRunner(std::string device, std::vector<std::string> bypassIPs, std::unique_ptr<RouteSwitch> routes,
                     std::function<void()> closeDevice)
    : name_(std::move(device)),
      bypassIPs_(std::move(bypassIPs)),
      routes_(std::move(routes)),
      closeDevice_(std::move(closeDevice)) {}

TunRunner::~TunRunner() { Stop(); }

base::Error TunRunner::Activate() {
  std::lock_guard lock(amu_);
  if (active_) return {};
  // A failed switch-on leaves active_ false, so a later call tries again from the start.
  if (auto err = routes_->activate()) return err;
  active_ = true;
  return {};
}

void TunRunner::Deactivate() {
  std::lock_guard lock(amu_);
  if (!active_) return;
  routes_->deactivate();
  active_ = false;
}

void TunRunner::followGateway(const DefaultRoute& gw) {
  std::lock_guard lock(amu_);
  if (active_) routes_->followGateway(gw);
}

void TunRunner::Stop() {
  // Held through the whole teardown: a second caller waits until the first has finished, and
  // closeDevice_ must not call Stop or stopped() on this runner, which would lock dmu_ again.
  std::lock_guard lock(dmu_);
  if (dead_) return;
  dead_ = true;
  // Routes go first, while the interface they name still exists.
  Deactivate();
  if (closeDevice_) closeDevice_();
  base::logf("tun: system VPN mode stopped");
}

bool TunRunner::active() const {
  std::lock_guard lock(amu_);
  return active_;
}

bool TunRunner::stopped() const {
  std::lock_guard lock(dmu_);
  return dead_;
}

base::Error configureAdapterDarwin(const std::string& device) {
  auto r = runCmd("ifconfig", {device, "inet", kTunAdapterIP, kTunAdapterIP, "netmask", kTunAdapterNetmask, "up"});
  if (auto err = commandError(r)) return base::errorf("configure adapter: %w", err);
  return {};
}

base::Error configureAdapterLinux(const std::string& device) {
  std::string cidr = std::string(kTunAdapterIP) + "/" + std::to_string(kTunAdapterPrefix);
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", cidr, "dev", device},
                                                                 {"link", "set", device, "up"}}) {
    if (auto err = commandError(runCmd("ip", args))) return base::errorf("configure adapter: %w", err);
  }
  return {};
}

base::Error bringUp(TunRunner& runner, const std::function<base::Error(const std::string&)>& configure) {
  if (auto err = configure(runner.name())) {
    runner.Stop();
    return err;
  }
  if (auto err = runner.Activate()) {
    runner.Stop();
    return base::errorf("configure adapter routes: %w", err);
  }
  return {};
}

std::vector<std::string> tunBypassIPs(const std::string& nodeAddress) {
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes only a whole literal, so an address with a port or in brackets yields no
  // bypass.
  if (::inet_pton(AF_INET, nodeAddress.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, nodeAddress.c_str(), &v6) == 1)
    return {nodeAddress};
  return {};
}

}  // namespace core
