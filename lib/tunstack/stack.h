// The user-space TCP/IP stack of TUN mode (lwIP underneath, never visible outside this folder).
//
// It takes whole IPv4 packets from the device, accepts TCP connections and UDP datagrams to
// port 53 for any destination address and port, and hands each captured TCP connection out as
// a net::Stream, each UDP flow to port 53 as a UdpFlow. IPv6 packets are refused at once (a
// reset, or ICMPv6 "prohibited": refuse_ipv6.h), so applications fall back to IPv4. What it
// sends towards the device waits in a bounded queue. Everything runs on the network loop:
// create, use and destroy a Stack there. lwIP keeps its state in globals, so one Stack exists at
// a time per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/packet_offload.h"
#include "lib/tunstack/flow_id.h"
#include "lib/tunstack/packet.h"

namespace tunstack {

class TcpConn;
class UdpFlow;
struct StackImpl;

struct StackLimits {
  // Captured connections that are half-open or accepted but not yet settled (TcpConn::settle)
  // at once; a new connection's SYN beyond this is dropped, so the application retries later.
  size_t attemptsInFlight = 4096;
  size_t outboundQueue = 1024;  // packets waiting for the device; more are dropped
  size_t dnsFlows = 1024;       // UDP flows to port 53 open at once; datagrams of more are dropped
  size_t dnsQueue = 64;         // datagrams waiting in one flow; more are dropped
};

struct StackHandlers {
  // A new TCP connection, already established with the application. Runs on the executor
  // after lwIP has returned, never from inside the stack.
  std::function<void(std::shared_ptr<TcpConn>)> onTcp;
  // A new UDP flow to port 53 (its first datagram is waiting in it). Same rules as onTcp.
  std::function<void(std::shared_ptr<UdpFlow>)> onDns;
};

struct StackCounters {
  uint64_t packetsIn = 0;         // packets handed to lwIP
  uint64_t packetsOut = 0;        // packets queued for the device (a large segment counts once)
  uint64_t packetsRefused = 0;    // packets dropped before lwIP (not IPv4, malformed, bad checksum, closed)
  uint64_t ipv6Refused = 0;       // IPv6 packets answered with a reset or "prohibited"
  uint64_t synsDeferred = 0;      // new connections dropped because attempts were at the limit
  uint64_t outboundDropped = 0;   // packets dropped because the outbound queue was full
};

class Stack {
 public:
  // Fails with "tunstack: ..." when a stack already exists or lwIP cannot set up its interface.
  // `offloads`: the device cuts large TCP segments into packets and completes TCP checksums
  // itself (and vouches for the ones it hands over); the stack then sends a connection's data
  // in segments of up to ~58 KiB, each cut into packets of the MTU by the device, and leaves
  // every TCP checksum to it.
  static base::Result<std::shared_ptr<Stack>> create(net::Executor ex, StackHandlers handlers,
                                                     StackLimits limits = {}, bool offloads = false);
  ~Stack();  // close()
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // A buffer for the device to read the next packet into: room for the largest packet the
  // device may hand over (up to 64 KiB with offloads). Empty once the stack is closed.
  InPacket inputBuffer();
  // Hands the packet read into `packet` (its first `length` bytes) to the stack, with what the
  // device said of it. A packet filling at least half of its buffer is taken as it lies; a
  // smaller one is copied into a buffer of its size and the buffer serves the next read.
  // Anything but a well-formed IPv4 packet is dropped without harm (false), an IPv6 one after
  // its refusal is queued; so is a packet whose transport checksum is wrong, and everything
  // after close().
  bool input(InPacket packet, size_t length, const net::PacketOffload& offload = {});
  // The same for a packet from elsewhere, copied once into a buffer of its own.
  bool input(std::span<const uint8_t> packet);
  // The next packet the stack sends towards the device, waiting until one is queued; nullopt
  // once the stack is closed.
  net::Task<std::optional<OutPacket>> nextOutbound();

  // Aborts every captured connection (the applications see a reset), closes every UDP flow and
  // ends nextOutbound(). Safe to call more than once.
  void close();
  bool closed() const;

  // Connections half-open or accepted and not yet settled.
  size_t attemptsInFlight() const;
  const StackCounters& counters() const;

 private:
  explicit Stack(std::shared_ptr<StackImpl> impl);
  std::shared_ptr<StackImpl> impl_;
};

}  // namespace tunstack
