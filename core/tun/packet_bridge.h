// The packet bridge of TUN mode: packets from the device go into the user-space stack, what the
// stack sends goes back to the device; every captured TCP connection is carried through the
// local SOCKS5 port (but DNS over TCP to the tunnel's DNS address), every UDP flow to port 53
// goes to the tunnel's resolver, and all other UDP is dropped. Runs on the network loop: start,
// stop and drop it there.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/tun/dns_flows.h"
#include "core/tun/packet_device.h"
#include "core/tun/tcp_relay.h"
#include "lib/base/result.h"
#include "lib/net/event.h"
#include "lib/tunstack/stack.h"

namespace core {

// Largest packet that crosses the device's link (the device's MTU).
constexpr size_t kDeviceMtu = 1400;

struct BridgeOptions {
  RelayOptions relay;                    // the SOCKS5 port and the relays' timings
  std::shared_ptr<DnsFlowHandler> dns;   // none: flows to port 53 are dropped too
  // The tunnel's DNS address: TCP connections to its port 53 go to `dns` as well (none: they are
  // relayed like any other connection).
  std::optional<net::asio::ip::address> dnsAddress;
  tunstack::StackLimits limits;          // attempts in flight, queues
};

class PacketBridge : public std::enable_shared_from_this<PacketBridge> {
  struct Key {};

 public:
  // Builds the stack over `device` and starts the two packet loops. On failure the device is
  // closed and the error reads "netstack create NIC: %v".
  static base::Result<std::shared_ptr<PacketBridge>> start(net::Executor ex, std::shared_ptr<PacketDevice> device,
                                                     BridgeOptions opts);
  PacketBridge(Key, net::Executor ex, std::shared_ptr<PacketDevice> device, BridgeOptions opts);
  ~PacketBridge();

  // Closes every captured connection (the applications see a reset, the SOCKS connections are
  // closed), lets the resets reach the device, closes the device and waits for both loops to
  // end. Safe more than once.
  net::Task<> stop();

  // For tests and status: the stack's figures.
  size_t attemptsInFlight() const;
  const tunstack::StackCounters& counters() const;
  uint64_t oversizedDropped() const { return oversizedDropped_; }

 private:
  static net::Task<> inboundLoop(std::shared_ptr<PacketBridge> self);
  static net::Task<> outboundLoop(std::shared_ptr<PacketBridge> self);
  static net::Task<> relayTask(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                               std::shared_ptr<net::ConnTable> open);

  net::Executor ex_;
  std::shared_ptr<PacketDevice> device_;
  BridgeOptions opts_;
  std::shared_ptr<tunstack::Stack> stack_;
  std::shared_ptr<net::ConnTable> relays_;  // the relays' SOCKS connections
  net::EventPtr die_;
  net::EventPtr inboundDone_;
  net::EventPtr outboundDone_;
  uint64_t oversizedDropped_ = 0;
};

// Writes one packet from the stack to the device; a packet longer than kDeviceMtu is dropped
// (true in *dropped), not an error, unless it is a TCP segment the device cuts into packets.
net::Task<base::Error> writeToDevice(PacketDevice& device, const tunstack::OutPacket& packet, bool* dropped);

}  // namespace core
