#include "core/tun/tunnel_dns.h"

#include "lib/base/log.h"
#include "lib/net/owned.h"
#include "lib/tunstack/udp_flow.h"

namespace core {

TunnelDns::TunnelDns(net::Executor ex, std::shared_ptr<dnsResolver> resolver)
    : ex_(std::move(ex)), resolver_(std::move(resolver)) {}

void TunnelDns::serve(std::shared_ptr<tunstack::UdpFlow> flow) {
  net::asio::co_spawn(ex_, handleDNSRequest(resolver_, std::move(flow)), net::asio::detached);
}

net::Task<> handleDNSRequest(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::UdpFlow> flow) {
  net::Owned owned(flow);  // closed on every way out
  for (;;) {
    auto query = co_await flow->read(kDNSFlowIdle);
    if (!query) co_return;
    auto answer = co_await resolver->Resolve(std::move(*query));
    if (!answer) {
      base::logf("tun: dns: %v", answer.error());
      continue;
    }
    if (flow->write(*answer)) co_return;
  }
}

}  // namespace core
