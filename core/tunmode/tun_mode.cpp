#include "core/tunmode/tun_mode.h"

#include "core/tun/fd_device.h"
#include "core/tun/packet_bridge.h"
#include "core/tun/tunnel_dns.h"
#include "core/tundns/resolver.h"
#include "core/tunroute/physical.h"
#include "core/tunroute/route_switch.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "platform/tun_device.h"

namespace core {

TunMode::TunMode(ConfigStore& config, net::NetLoop& loop, RecoveryJournal& journal)
    : config_(config), loop_(loop), journal_(journal) {}

TunMode::~TunMode() { stop(); }

void TunMode::start() {
  std::lock_guard lock(mu_);
  if (runner_) {
    // The network may have changed while the routes were off: tie sockets to what is there now.
    PhysicalPath now = detectPhysicalPath();
    if (!now.ip.empty()) path_ = now;
    bindToPhysical(path_.ip);
    if (auto err = runner_->Activate()) {
      base::logf("tun: activate: %v", err);
      bindToPhysical("");
    }
    return;
  }
  // The address on the default route's interface, so the bound sockets and the node's host
  // route leave the same way.
  PhysicalPath path = detectPhysicalPath();
  if (path.ip.empty()) {
    auto ip = detectPhysicalIP();
    base::logf("tun: %v", ip ? base::Error::make("no usable physical IPv4 address found") : ip.error());
    return;
  }
  // Direct connections and the node's leave from the physical address before the routes would
  // take them into the tunnel.
  bindToPhysical(path.ip);
  Config cfg = config_.current();
  auto runner = startTun2Socks(cfg.SocksAddr, cfg.DnsUpstream, tunBypassIPs(cfg.DirectNode.Address));
  if (!runner) {
    base::logf("tun: %v", runner.error());
    bindToPhysical("");
    return;
  }
  runner_ = std::move(*runner);
  path_ = path;
  lostLogged_ = false;
  base::logf("tun: system VPN mode active (adapter %q)", runner_->name());
  uint64_t generation = ++watchGeneration_;
  auto watcher = NetWatcher::start(runner_->name(), [this, generation] { followNetwork(generation); });
  if (!watcher) {
    base::logf("tun: network changes will not be followed: %v", watcher.error());
    return;
  }
  watcher_ = std::move(*watcher);
}

void TunMode::bindToPhysical(const std::string& ip) {
  // Pushed even when the text is the same: the engine looks up the interface again.
  config_.changeInMemory([&](Config& c) { c.LocalBindIP = ip; });
  config_.push();
}

void TunMode::followNetwork(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!runner_ || generation != watchGeneration_) return;
  PhysicalPath now = detectPhysicalPath();
  switch (judgePathChange(path_, now)) {
    case PathVerdict::Same:
      lostLogged_ = false;
      return;
    case PathVerdict::Lost:
      if (!lostLogged_) base::logf("tun: network lost (%s), keeping %s", describePath(now), describePath(path_));
      lostLogged_ = true;
      return;
    case PathVerdict::Changed:
      break;
  }
  lostLogged_ = false;
  // Routes off (smart mode with a runner kept): nothing is moved or tied now; a later start
  // looks at the network afresh.
  runner_->followGateway(DefaultRoute{now.gateway, now.gatewayDev});
  if (runner_->active()) bindToPhysical(now.ip);  // the engine ties its sockets to the address's interface now
  base::logf("tun: network changed: %s -> %s", describePath(path_), describePath(now));
  path_ = now;
}

base::Result<std::unique_ptr<TunRunner>> TunMode::startTun2Socks(const std::string& socksAddr,
                                                                 const std::string& dnsUpstream,
                                                                 std::vector<std::string> bypassIPs) {
  auto dev = platform::createTunDevice(platform::tunDeviceName(), static_cast<int>(kDeviceMtu));
  if (!dev) return base::errorf("create utun device (root required): %w", dev.error());
  net::Executor ex = loop_.executor();
  if (!dev->offloads) base::logf("tun: %s: no offloads: one packet at a time", dev->name);
  auto device = std::make_shared<FdPacketDevice>(ex, *dev);
  BridgeOptions opts;
  opts.relay.socksAddr = socksAddr;
  opts.dns = std::make_shared<TunnelDns>(ex, std::make_shared<DnsResolver>(socksAddr, dnsUpstream));
  opts.dnsAddress = net::asio::ip::make_address(kTunDnsIP);
  base::Result<std::shared_ptr<PacketBridge>> started = base::Error::make("tun: the network loop has stopped");
  loop_.runSync([&] { started = PacketBridge::start(ex, device, opts); });
  if (!started) return started.error();

  // The bridge is stopped and let go on the loop, where it lives.
  auto bridge = std::make_shared<std::shared_ptr<PacketBridge>>(std::move(*started));
  net::NetLoop* loop = &loop_;
  auto closeDevice = [loop, bridge] {
    if (!*bridge) return;
    net::runBlocking(loop->executor(), (*bridge)->stop());
    loop->runSync([bridge] { bridge->reset(); });
  };
  auto routes = makeRouteSwitch(RouteTarget{dev->name, bypassIPs});
  RecoveryJournal* journal = &journal_;
  routes->setUndoSink([journal](const wire::Json& record) { journal->put(kJournalTun, record); });
  auto runner = std::make_unique<TunRunner>(dev->name, std::move(bypassIPs), std::move(routes), std::move(closeDevice));
  if (auto err = bringUp(*runner, configureAdapter)) {  // the runner is stopped by then
    journal_.put(kJournalTun, nullptr);
    return err;
  }
  return runner;
}

void TunMode::stop() {
  std::unique_ptr<NetWatcher> watcher;
  {
    std::lock_guard lock(mu_);
    watcher = std::move(watcher_);
    ++watchGeneration_;  // a settled burst waiting for the lock finds nothing to follow
    stopLocked();
  }
  // Joined outside the lock: the watcher's thread may be waiting for it.
  watcher.reset();
}

void TunMode::stopLocked() {
  if (!runner_) return;
  runner_->Stop();
  runner_.reset();
  journal_.put(kJournalTun, nullptr);
  bindToPhysical("");
  base::logf("tun: system VPN mode stopped");
}

void TunMode::deactivate() {
  std::lock_guard lock(mu_);
  if (!runner_) return;
  runner_->Deactivate();
  bindToPhysical("");
}

}  // namespace core
