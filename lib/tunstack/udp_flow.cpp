/*
 * Carries datagrams between the stack's shared port 53 pcb and a coroutine: push() queues them for
 * read(), and write() sends answers back through that pcb. A flow owns no lwIP object, so closing
 * it only removes its map entry, drops what is queued and wakes the reader.
 */
#include "lib/tunstack/udp_flow.h"

#include "lib/base/format.h"
#include "lib/tunstack/stack_impl.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace tunstack {

namespace {

// Asio gives the address in host order and lwIP stores network order, hence the swap. The address
// must be IPv4, or to_v4() throws.
ip_addr_t lwipAddr(const net::asio::ip::address& a) {
  ip_addr_t out;
  ip_addr_set_ip4_u32_val(out, lwip_htonl(a.to_v4().to_uint()));
  return out;
}
}  // namespace

UdpFlow::UdpFlow(StackImpl* stack, FlowId id, net::Executor ex) : stack_(stack), id_(std::move(id)), readable_(ex) {}

UdpFlow::~UdpFlow() { close(); }

bool UdpFlow::push(std::vector<uint8_t> datagram, size_t limit) {
  if (closed_ || queue_.size() >= limit) return false;
  queue_.push_back(std::move(datagram));
  readable_.wake();
  return true;
}

net::Task<std::optional<std::vector<uint8_t>>> UdpFlow::read(net::Clock::duration timeout) {
  // Fixed once, so repeated wakes don't lengthen the wait.
  auto deadline = net::Clock::now() + timeout;
  for (;;) {
    if (!queue_.empty()) {
      auto d = std::move(queue_.front());
      queue_.pop_front();
      co_return d;
    }
    if (closed_ || net::Clock::now() >= deadline) co_return std::nullopt;
    co_await readable_.waitUntil(deadline);
  }
}

base::Error UdpFlow::write(std::span<const uint8_t> datagram) {
  if (closed_ || !stack_ || !stack_->dns) return base::errorf("tunstack: udp flow closed");
  if (datagram.size() > kMaxDatagram) return base::errorf("tunstack: datagram of %d bytes does not fit a packet", datagram.size());
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
  if (!p) return base::errorf("tunstack: out of memory");
  pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
  ip_addr_t to = lwipAddr(id_.remoteAddr);
  ip_addr_t from = lwipAddr(id_.localAddr);
  // The explicit source makes the answer come from the address the application asked, which the
  // interface need not own.
  err_t err = udp_sendto_if_src(stack_->dns, p, &to, id_.remotePort, &stack_->nif, &from);
  // lwIP does not take over the pbuf, so it is freed whether or not the send worked.
  pbuf_free(p);
  if (err != ERR_OK) return base::errorf("tunstack: udp send: lwip error %d", static_cast<int>(err));
  return {};
}

void UdpFlow::close() {
  if (closed_) return;
  closed_ = true;
  if (stack_) {
    for (auto it = stack_->dnsFlows.begin(); it != stack_->dnsFlows.end(); ++it) {
      if (it->second == this) {
        stack_->dnsFlows.erase(it);
        break;
      }
    }
    stack_ = nullptr;
  }
  queue_.clear();
  readable_.wake();
}

void UdpFlow::closeByStack() {
  // With stack_ cleared first, close() leaves the stack's map alone.
  stack_ = nullptr;
  close();
}

}  // namespace tunstack
