#include "lib/tunstack/stack.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "lib/base/format.h"
#include "lib/tunstack/refuse_ipv6.h"
#include "lib/tunstack/stack_impl.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/timeouts.h"
#include "lwip_hooks.h"

// lwIP's clock in NO_SYS mode: milliseconds, wrapping.
extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace tunstack {

namespace {

// The interface's own address and the largest packet that crosses the device's link.
constexpr uint8_t kInterfaceAddr[4] = {10, 111, 222, 1};
constexpr uint8_t kInterfacePrefix = 24;
constexpr uint16_t kMtu = 1400;

// With offloads, a connection whose application takes full-sized segments (TCP_MSS) is sent
// segments of this many bytes: whole multiples of its packets, which the device cuts apart. The
// cost of the way through the stack and the device is per segment, not per byte.
constexpr u16_t kLargeSegment = TCP_MSS * 44;
static_assert(kLargeSegment + 40 <= kMaxPacket);

// The device's read buffer without offloads: one packet of the MTU (a longer one arrives cut
// short, and is dropped).
constexpr u16_t kPlainReadBuffer = kMtu;

StackImpl* live = nullptr;

uint16_t load16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// The one's-complement sum of IPv4's pseudo-header for TCP, folded, as the kernel expects in the
// checksum field of a packet whose checksum it is to complete.
uint16_t tcpPseudoHeaderSum(const uint8_t* ip, size_t headerLen, size_t totalLen) {
  uint32_t sum = load16(ip + 12) + load16(ip + 14) + load16(ip + 16) + load16(ip + 18) + IP_PROTO_TCP +
                 static_cast<uint32_t>(totalLen - headerLen);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Leaves a TCP packet's checksum (lwIP makes none with offloads) and, for a large segment, its
// cutting into packets of the MTU to the device.
net::PacketOffload leaveToDevice(pbuf* p) {
  auto* ip = static_cast<uint8_t*>(p->payload);
  if (p->len < 20 || ip[9] != IP_PROTO_TCP) return {};
  size_t headerLen = (ip[0] & 0x0f) * 4u;
  if (p->len < headerLen + 20) return {};  // lwIP always builds both headers in one piece
  size_t tcpHeaderLen = (ip[headerLen + 12] >> 4) * 4u;
  uint16_t sum = tcpPseudoHeaderSum(ip, headerLen, p->tot_len);
  ip[headerLen + 16] = static_cast<uint8_t>(sum >> 8);
  ip[headerLen + 17] = static_cast<uint8_t>(sum);
  net::PacketOffload o;
  o.checksumPartial = true;
  o.checksumStart = static_cast<uint16_t>(headerLen);
  o.checksumOffset = 16;
  if (p->tot_len > kMtu) {
    o.headerSize = static_cast<uint16_t>(headerLen + tcpHeaderLen);
    o.segmentSize = static_cast<uint16_t>(kMtu - o.headerSize);
  }
  return o;
}

err_t outputToQueue(netif*, pbuf* p, const ip4_addr_t*) {
  StackImpl* s = live;
  if (!s) return ERR_OK;
  net::PacketOffload offload;
  if (s->offloads) offload = leaveToDevice(p);
  if (pbuf_clen(p) <= kMaxPacketParts) {
    s->queueOutbound(p, offload);
    return ERR_OK;
  }
  // A segment built from many small writes: one piece for the device.
  pbuf* flat = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  if (!flat) return ERR_MEM;
  s->queueOutbound(flat, offload);
  pbuf_free(flat);
  return ERR_OK;
}

err_t interfaceInit(netif* n) {
  n->name[0] = 't';
  n->name[1] = 'n';
  n->mtu = kMtu;
  n->output = outputToQueue;
  return ERR_OK;
}

err_t acceptConnection(void* arg, tcp_pcb* pcb, err_t err) {
  auto* s = static_cast<StackImpl*>(arg);
  if (!pcb || err != ERR_OK) return ERR_VAL;
  if (s->closed || s->attemptsInFlight() >= s->limits.attemptsInFlight || !s->handlers.onTcp) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  // Before lwIP sizes the first congestion window from it.
  if (s->offloads && pcb->mss == TCP_MSS) pcb->mss = kLargeSegment;
  auto id = flowIdOf(pcb->local_ip, pcb->local_port, pcb->remote_ip, pcb->remote_port);
  auto conn = std::make_shared<TcpConn>(s, pcb, std::move(id), s->ex);
  s->conns.insert(conn.get());
  s->unsettled++;
  // The handler starts coroutines: run it after lwIP has finished with this segment.
  net::asio::post(s->ex, [fn = s->handlers.onTcp, conn] { fn(conn); });
  return ERR_OK;
}

StackImpl::DnsKey dnsKeyOf(const FlowId& id) {
  return {id.remoteAddr.to_v4().to_uint(), id.remotePort, id.localAddr.to_v4().to_uint()};
}

void receiveDns(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t fromPort) {
  auto* s = static_cast<StackImpl*>(arg);
  std::vector<uint8_t> datagram(p->tot_len);
  pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
  pbuf_free(p);
  if (s->closed) return;
  auto id = flowIdOf(*ip_current_dest_addr(), 53, *from, fromPort);
  auto key = dnsKeyOf(id);
  if (auto it = s->dnsFlows.find(key); it != s->dnsFlows.end()) {
    it->second->push(std::move(datagram), s->limits.dnsQueue);
    return;
  }
  if (s->dnsFlows.size() >= s->limits.dnsFlows || !s->handlers.onDns) return;
  auto flow = std::make_shared<UdpFlow>(s, std::move(id), s->ex);
  flow->push(std::move(datagram), s->limits.dnsQueue);
  s->dnsFlows.emplace(key, flow.get());
  net::asio::post(s->ex, [fn = s->handlers.onDns, flow] { fn(flow); });
}

net::Task<> runTimers(std::shared_ptr<StackImpl> s) {
  while (!s->closed) {
    sys_check_timeouts();
    u32_t sleep = sys_timeouts_sleeptime();
    if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE)
      s->timers.expires_at(net::TimePoint::max());
    else
      s->timers.expires_after(std::chrono::milliseconds(sleep));
    co_await s->timers.async_wait(net::useTuple);
  }
}

}  // namespace

StackImpl* liveStack() { return live; }

FlowId flowIdOf(const ip_addr_t& localIp, uint16_t localPort, const ip_addr_t& remoteIp, uint16_t remotePort) {
  FlowId id;
  id.localAddr = net::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&localIp))));
  id.localPort = localPort;
  id.remoteAddr = net::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&remoteIp))));
  id.remotePort = remotePort;
  return id;
}

StackImpl::StackImpl(net::Executor e, StackHandlers h, StackLimits l, bool o)
    : ex(e), handlers(std::move(h)), limits(l), offloads(o), outboundReady(e), timers(e) {}

StackImpl::~StackImpl() {
  if (landing) pbuf_free(landing);
}

// Like a device whose queue is full, drops the packet when the queue is (TCP sends it again
// later), except while closing, when the resets must all go out. The queue's reference keeps
// lwIP from changing a segment before it is written: lwIP sends a segment again only once no one
// else holds it.
void StackImpl::queueOutbound(OutPacket packet) {
  if (!closing && outbound.size() >= limits.outboundQueue) {
    counters.outboundDropped++;
    return;
  }
  outbound.push_back(std::move(packet));
  counters.packetsOut++;
  outboundReady.wake();
}

size_t StackImpl::attemptsInFlight() const {
  size_t halfOpen = listener ? reinterpret_cast<tcp_pcb_listen*>(listener)->accepts_pending : 0;
  return halfOpen + unsettled;
}

// lwIP arms its TCP timer when the first connection appears; wake the timer loop when lwIP now
// wants to run earlier than the loop planned.
void StackImpl::kickTimers() {
  if (closed) return;
  u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  if (timers.expiry() > net::Clock::now() + std::chrono::milliseconds(sleep)) timers.cancel();
}

void StackImpl::close() {
  if (closed) return;
  closing = true;
  // Resets for the applications still go out through the queue, which the device loop drains.
  std::vector<TcpConn*> open(conns.begin(), conns.end());
  for (TcpConn* c : open) c->abortByStack();
  conns.clear();
  unsettled = 0;
  // Connections that were closed already and are finishing on their own, and half-open ones.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  closed = true;
  if (listener) tcp_close(listener);
  listener = nullptr;
  if (dns) udp_remove(dns);
  dns = nullptr;
  auto flows = dnsFlows;
  dnsFlows.clear();
  for (auto& [key, flow] : flows) flow->closeByStack();
  netif_remove(&nif);
  if (landing) pbuf_free(landing);
  landing = nullptr;
  outboundReady.wake();
  timers.cancel();
  if (live == this) live = nullptr;
}

Stack::Stack(std::shared_ptr<StackImpl> impl) : impl_(std::move(impl)) {}

Stack::~Stack() { close(); }

base::Result<std::shared_ptr<Stack>> Stack::create(net::Executor ex, StackHandlers handlers, StackLimits limits,
                                                   bool offloads) {
  if (live) return base::errorf("tunstack: a stack is already running");
  static bool lwipReady = false;
  if (!lwipReady) {
    lwip_init();
    lwipReady = true;
  }
  auto s = std::make_shared<StackImpl>(ex, std::move(handlers), limits, offloads);

  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, kInterfaceAddr[0], kInterfaceAddr[1], kInterfaceAddr[2], kInterfaceAddr[3]);
  ip4_addr_set_u32(&mask, lwip_htonl(0xffffffffu << (32 - kInterfacePrefix)));
  ip4_addr_set_zero(&gw);
  if (!netif_add(&s->nif, &addr, &mask, &gw, nullptr, interfaceInit, ip4_input))
    return base::errorf("tunstack: create interface: lwip refused it");
  // The device completes and vouches for TCP checksums.
  if (offloads) NETIF_SET_CHECKSUM_CTRL(&s->nif, NETIF_CHECKSUM_ENABLE_ALL & ~(NETIF_CHECKSUM_GEN_TCP | NETIF_CHECKSUM_CHECK_TCP));
  // Every destination leaves through this one interface.
  netif_set_default(&s->nif);
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);

  tcp_pcb* pcb = tcp_new();
  if (!pcb || tcp_bind(pcb, IP_ADDR_ANY, 1) != ERR_OK) {
    if (pcb) tcp_close(pcb);
    netif_remove(&s->nif);
    return base::errorf("tunstack: tcp listener: lwip refused it");
  }
  err_t err = ERR_OK;
  s->listener = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (!s->listener) {
    tcp_close(pcb);
    netif_remove(&s->nif);
    return base::errorf("tunstack: tcp listener: lwip error %d", static_cast<int>(err));
  }
  tcp_arg(s->listener, s.get());
  tcp_accept(s->listener, acceptConnection);

  s->dns = udp_new();
  if (!s->dns || udp_bind(s->dns, IP_ADDR_ANY, 53) != ERR_OK) {
    if (s->dns) udp_remove(s->dns);
    tcp_close(s->listener);
    netif_remove(&s->nif);
    return base::errorf("tunstack: udp port 53: lwip refused it");
  }
  udp_recv(s->dns, receiveDns, s.get());

  live = s.get();
  net::asio::co_spawn(ex, runTimers(s), net::asio::detached);
  return std::shared_ptr<Stack>(new Stack(std::move(s)));
}

namespace {

// Completes a checksum the device left partial: the sum over the packet from `start` on goes
// into the field at start + offset. False when the places do not fit the packet.
bool completeChecksum(pbuf* p, size_t totalLen, const net::PacketOffload& o) {
  if (o.checksumStart < 20 || size_t{o.checksumStart} + o.checksumOffset + 2 > totalLen) return false;
  auto* b = static_cast<uint8_t*>(p->payload);
  u16_t sum = inet_chksum(b + o.checksumStart, static_cast<u16_t>(totalLen - o.checksumStart));
  std::memcpy(b + o.checksumStart + o.checksumOffset, &sum, 2);
  return true;
}

bool tcpChecksumGood(pbuf* p, size_t headerLen, size_t totalLen) {
  auto* b = static_cast<const uint8_t*>(p->payload);
  uint32_t sum = tcpPseudoHeaderSum(b, headerLen, totalLen);
  auto data = static_cast<u16_t>(~inet_chksum(b + headerLen, static_cast<u16_t>(totalLen - headerLen)));
  sum += lwip_ntohs(data);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

bool refused(StackImpl& s) {
  s.counters.packetsRefused++;
  return false;
}

// Taking packets for any address and port, on stock lwIP: the interface's address is set to
// each inbound packet's destination, and the one listener's port to its TCP destination port,
// for as long as lwIP processes that packet (everything happens inside the input call). A new
// connection's pcb copies both, so its replies leave from the address and port the
// application asked for. The fields are written directly: netif_set_ipaddr() would move or
// abort the connections bound to the old address. Takes `p`: one buffer, at least 20 bytes long
// (the callers see to both).
bool deliver(StackImpl& s, pbuf* p, const net::PacketOffload& offload) {
  auto refuse = [&s, p] {
    pbuf_free(p);
    return refused(s);
  };
  const auto* packet = static_cast<const uint8_t*>(p->payload);
  const size_t size = p->len;
  if (s.closed) return refuse();
  if ((packet[0] >> 4) == 6) {
    // IPv6 is routed into the device only so that it cannot leave past the tunnel: refused at
    // once, so the application moves on to IPv4.
    if (auto answer = refuseIPv6({packet, size})) {
      s.counters.ipv6Refused++;
      s.queueOutbound(OutPacket::copyOf(*answer));
    }
    return refuse();
  }
  if ((packet[0] >> 4) != 4) return refuse();
  size_t headerLen = (packet[0] & 0x0f) * 4u;
  size_t totalLen = load16(packet + 2);
  if (headerLen < 20 || headerLen > totalLen || totalLen > size) return refuse();

  // Broadcast and multicast are no connection anybody can mean to capture; with the interface's
  // address set to the destination they would look like unicast to lwIP.
  if (packet[16] >= 224 || (packet[16] == 0 && packet[17] == 0 && packet[18] == 0 && packet[19] == 0)) return refuse();

  // lwIP checks what the device did not leave partial, but TCP's with offloads: those are checked
  // here unless the device vouches for them.
  if (offload.checksumPartial) {
    if (!(s.offloads && packet[9] == IP_PROTO_TCP) && !completeChecksum(p, totalLen, offload)) return refuse();
  } else if (s.offloads && packet[9] == IP_PROTO_TCP && !offload.checksumValid) {
    if (totalLen < headerLen + 20 || !tcpChecksumGood(p, headerLen, totalLen)) return refuse();
  }

  ip4_addr_t dest;
  std::memcpy(&dest.addr, packet + 16, 4);
  if (packet[9] == IP_PROTO_TCP && totalLen >= headerLen + 4) s.listener->local_port = load16(packet + headerLen + 2);
  ip4_addr_t own = *netif_ip4_addr(&s.nif);
  ip4_addr_copy(*ip_2_ip4(&s.nif.ip_addr), dest);
  s.nif.input(p, &s.nif);  // takes p, whatever happens to the packet
  ip4_addr_copy(*ip_2_ip4(&s.nif.ip_addr), own);

  s.counters.packetsIn++;
  s.kickTimers();
  return true;
}

}  // namespace

InPacket Stack::inputBuffer() {
  StackImpl& s = *impl_;
  if (s.closed) return {};
  if (s.landing) return InPacket(std::exchange(s.landing, nullptr));
  return InPacket(pbuf_alloc(PBUF_RAW, s.offloads ? kMaxPacket : kPlainReadBuffer, PBUF_RAM));
}

bool Stack::input(InPacket packet, size_t length, const net::PacketOffload& offload) {
  StackImpl& s = *impl_;
  pbuf* buf = packet.release();
  if (!buf || s.closed || length < 20 || length > buf->len) {
    if (buf) pbuf_free(buf);
    return refused(s);
  }
  if (length * 2 >= buf->len) {
    pbuf_realloc(buf, static_cast<u16_t>(length));
    return deliver(s, buf, offload);
  }
  pbuf* own = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  if (own) std::memcpy(own->payload, buf->payload, length);
  if (!s.landing)
    s.landing = buf;
  else
    pbuf_free(buf);
  if (!own) return refused(s);
  return deliver(s, own, offload);
}

bool Stack::input(std::span<const uint8_t> packet) {
  StackImpl& s = *impl_;
  if (s.closed || packet.size() < 20 || packet.size() > kMaxPacket) return refused(s);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return refused(s);
  std::memcpy(p->payload, packet.data(), packet.size());
  return deliver(s, p, {});
}

net::Task<std::optional<OutPacket>> Stack::nextOutbound() {
  auto s = impl_;  // the stack may be dropped while this waits
  while (s->outbound.empty()) {
    if (s->closed) co_return std::nullopt;
    co_await s->outboundReady.wait();
  }
  OutPacket p = std::move(s->outbound.front());
  s->outbound.pop_front();
  co_return p;
}

void Stack::close() { impl_->close(); }
bool Stack::closed() const { return impl_->closed; }
size_t Stack::attemptsInFlight() const { return impl_->attemptsInFlight(); }
const StackCounters& Stack::counters() const { return impl_->counters; }

}  // namespace tunstack

// The listener's gate: a segment that reaches it matched no connection, so a bare SYN is a new
// connection. Over the limit it is dropped; the application's TCP sends it again later.
extern "C" err_t dv_tunstack_admit_syn(struct tcp_pcb* pcb, struct tcp_hdr* hdr) {
  tunstack::StackImpl* s = tunstack::liveStack();
  if (!s || pcb->state != LISTEN) return ERR_OK;
  if ((TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK)) != TCP_SYN) return ERR_OK;
  if (s->attemptsInFlight() < s->limits.attemptsInFlight) return ERR_OK;
  s->counters.synsDeferred++;
  return ERR_ABRT;
}
