#include "core/tun/packet_bridge.h"

#include <array>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/tunstack/tcp_conn.h"
#include "lib/tunstack/udp_flow.h"

namespace core {

using namespace std::chrono_literals;

namespace {
// How long a stop waits for the resets to be written and for the device read to end.
constexpr auto kStopWait = 2s;
}  // namespace

net::Task<base::Error> writeToDevice(PacketDevice& device, const tunstack::OutPacket& packet, bool* dropped) {
  // A larger TCP segment crosses the link only cut into packets of the MTU by the device.
  *dropped = packet.size() > kDeviceMtu && !(packet.offload().segmentSize > 0 && device.offloads());
  if (*dropped) co_return base::Error();
  std::array<iovec, tunstack::kMaxPacketParts> parts;
  size_t n = packet.parts(parts);
  co_return co_await device.writePacket({parts.data(), n}, packet.offload());
}

PacketBridge::PacketBridge(Key, net::Executor ex, std::shared_ptr<PacketDevice> device, BridgeOptions opts)
    : ex_(ex),
      device_(std::move(device)),
      opts_(std::move(opts)),
      relays_(std::make_shared<net::ConnTable>(ex)),
      die_(net::Event::create(ex)),
      inboundDone_(net::Event::create(ex)),
      outboundDone_(net::Event::create(ex)) {}

PacketBridge::~PacketBridge() {
  if (stack_) stack_->close();
  device_->close();
}

base::Result<std::shared_ptr<PacketBridge>> PacketBridge::start(net::Executor ex, std::shared_ptr<PacketDevice> device,
                                                    BridgeOptions opts) {
  auto bridge = std::make_shared<PacketBridge>(Key{}, ex, device, std::move(opts));
  std::weak_ptr<PacketBridge> weak = bridge;

  tunstack::StackHandlers handlers;
  handlers.onTcp = [weak](std::shared_ptr<tunstack::TcpConn> conn) {
    auto self = weak.lock();
    if (!self || self->die_->fired()) return conn->close();
    const auto& id = conn->id();
    if (self->opts_.dns && self->opts_.dnsAddress && id.localPort == 53 && id.localAddr == *self->opts_.dnsAddress)
      return self->opts_.dns->serveTcp(std::move(conn));
    net::asio::co_spawn(self->ex_, relayTask(std::move(conn), self->opts_.relay, self->relays_), net::asio::detached);
  };
  handlers.onDns = [weak](std::shared_ptr<tunstack::UdpFlow> flow) {
    auto self = weak.lock();
    if (!self || self->die_->fired() || !self->opts_.dns) return flow->close();
    self->opts_.dns->serve(std::move(flow));
  };
  auto stack = tunstack::Stack::create(ex, std::move(handlers), bridge->opts_.limits, device->offloads());
  if (!stack) {
    device->close();
    return base::errorf("netstack create NIC: %w", stack.error());
  }
  bridge->stack_ = *stack;
  net::asio::co_spawn(ex, inboundLoop(bridge), net::asio::detached);
  net::asio::co_spawn(ex, outboundLoop(bridge), net::asio::detached);
  return bridge;
}

net::Task<> PacketBridge::relayTask(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                                    std::shared_ptr<net::ConnTable> open) {
  auto dst = tunstack::destinationText(conn->id());
  auto err = co_await relayCaptured(std::move(conn), std::move(opts), std::move(open));
  if (err) base::logf("tun: tcp relay %s: %v", dst, err);
}

// Device to stack: one packet per read, straight into the stack's buffer.
net::Task<> PacketBridge::inboundLoop(std::shared_ptr<PacketBridge> self) {
  while (!self->die_->fired()) {
    auto buf = self->stack_->inputBuffer();
    if (buf.room().empty()) break;  // closed, or out of memory
    net::PacketOffload offload;
    auto n = co_await self->device_->readPacket(buf.room(), &offload);
    if (!n) break;
    if (self->die_->fired()) break;
    // Anything but IPv4 (including packets too short to tell) is dropped by the stack.
    self->stack_->input(std::move(buf), *n, offload);
  }
  self->inboundDone_->fire();
}

// Stack to device, until the stack is closed and its last packets (the resets of a stop) are out.
net::Task<> PacketBridge::outboundLoop(std::shared_ptr<PacketBridge> self) {
  for (;;) {
    auto packet = co_await self->stack_->nextOutbound();
    if (!packet) break;
    bool dropped = false;
    auto err = co_await writeToDevice(*self->device_, *packet, &dropped);
    if (err) break;
    if (dropped) self->oversizedDropped_++;
  }
  self->outboundDone_->fire();
}

net::Task<> PacketBridge::stop() {
  if (die_->fired()) co_return;
  auto keep = shared_from_this();
  die_->fire();
  stack_->close();
  relays_->stop();
  co_await outboundDone_->waitFor(kStopWait);
  device_->close();
  co_await inboundDone_->waitFor(kStopWait);
}

size_t PacketBridge::attemptsInFlight() const { return stack_->attemptsInFlight(); }
const tunstack::StackCounters& PacketBridge::counters() const { return stack_->counters(); }

}  // namespace core
