// The stack's state shared by stack.cpp, tcp_conn.cpp and udp_flow.cpp. Only files of this
// folder include it: it is where lwIP's headers are seen.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "lib/tunstack/stack.h"
#include "lib/tunstack/tcp_conn.h"
#include "lib/tunstack/udp_flow.h"
#include "lib/tunstack/waker.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace tunstack {

// The largest IPv4 packet the device may hand over.
constexpr size_t kMaxPacket = 65535;

struct StackImpl {
  StackImpl(net::Executor ex, StackHandlers handlers, StackLimits limits, bool offloads);
  ~StackImpl();

  net::Executor ex;
  StackHandlers handlers;
  StackLimits limits;
  StackCounters counters;
  bool offloads = false;  // the device segments large TCP segments and does TCP checksums
  bool closing = false;  // close() under way: its resets go out whatever the queue holds
  bool closed = false;

  netif nif{};
  tcp_pcb* listener = nullptr;  // the one listener; its port follows each inbound segment
  udp_pcb* dns = nullptr;       // bound to port 53 on any address

  std::set<TcpConn*> conns;     // live connections, to abort on close
  size_t unsettled = 0;         // accepted connections not yet settled
  using DnsKey = std::tuple<uint32_t, uint16_t, uint32_t>;  // application addr, port, destination
  std::map<DnsKey, UdpFlow*> dnsFlows;

  pbuf* landing = nullptr;  // the buffer the next read from the device goes to, when one is spare
  std::deque<OutPacket> outbound;
  Waker outboundReady;
  net::asio::steady_timer timers;  // drives lwIP's timeouts
  bool timersRunning = false;

  size_t attemptsInFlight() const;
  // Queues a packet for the device (the queue holds a reference to `p`).
  void queueOutbound(pbuf* p, const net::PacketOffload& offload) { queueOutbound(OutPacket(p, offload)); }
  void queueOutbound(OutPacket packet);
  void kickTimers();
  void close();
};

// The one stack in existence (lwIP's state is global), for lwIP's hooks and callbacks.
StackImpl* liveStack();

FlowId flowIdOf(const ip_addr_t& localIp, uint16_t localPort, const ip_addr_t& remoteIp, uint16_t remotePort);

}  // namespace tunstack
