// The TUN mode runner: one TUN device with its packet bridge, its routes and DNS. Routes and DNS
// can be switched off and on again while the device keeps running; stopping ends everything.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tunroute/route_switch.h"
#include "lib/base/result.h"

namespace core {

class TunRunner {
 public:
  // `closeDevice` ends the packet bridge and closes the device; Stop calls it once.
  TunRunner(std::string device, std::vector<std::string> bypassIPs, std::unique_ptr<RouteSwitch> routes,
            std::function<void()> closeDevice);
  ~TunRunner();  // stops
  TunRunner(const TunRunner&) = delete;
  TunRunner& operator=(const TunRunner&) = delete;

  // Routes and DNS on; nothing when they already are. Fails with "<command output>: <error>"
  // when a half-space route cannot be added, staying inactive.
  base::Error Activate();
  // Routes and DNS off; nothing when they are not on. Failures are ignored.
  void Deactivate();
  // Moves the bypass host routes to a new default gateway; nothing while routes are off (a later
  // Activate reads the gateway afresh).
  void followGateway(const DefaultRoute& gw);
  // Deactivates, then closes the bridge and the device; only the first call does anything.
  void Stop();

  const std::string& name() const { return name_; }
  const std::vector<std::string>& bypassIPs() const { return bypassIPs_; }
  bool active() const;
  bool stopped() const;

 private:
  std::string name_;
  std::vector<std::string> bypassIPs_;
  std::unique_ptr<RouteSwitch> routes_;
  std::function<void()> closeDevice_;

  mutable std::mutex amu_;  // Activate and Deactivate
  bool active_ = false;
  mutable std::mutex dmu_;  // Stop
  bool dead_ = false;
};

// Gives the TUN device its address and brings it up with the tools platform::tunRouteTools()
// names (macOS: ifconfig <dev> inet 10.111.222.1 10.111.222.1 netmask 255.255.255.0 up; Linux:
// ip addr add 10.111.222.1/24 dev <dev>, ip link set <dev> up). Fails with "configure adapter:
// <command output>: <error>".
base::Error configureAdapter(const std::string& device);
base::Error configureAdapterDarwin(const std::string& device);
base::Error configureAdapterLinux(const std::string& device);

// Address and routes for a runner whose device and bridge run already: on failure the runner is
// stopped and the error is "configure adapter: ..." or "configure adapter routes: ...".
base::Error bringUp(TunRunner& runner, const std::function<base::Error(const std::string&)>& configure);

// The addresses that get host routes around the tunnel: the node's address when it is a
// literal IPv4 or IPv6 address, none for a host name or no node.
std::vector<std::string> tunBypassIPs(const std::string& nodeAddress);

}  // namespace core
