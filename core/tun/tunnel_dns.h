// The tunnel's DNS service: each UDP flow to port 53 that the stack captures is served by a task
// that answers its queries through the resolver until the flow has been quiet for 15 s.
#pragma once

#include <chrono>
#include <memory>

#include "core/tun/dns_flows.h"
#include "core/tundns/resolver.h"
#include "lib/net/asio.h"

namespace core {

// A flow with no query for this long is closed.
inline constexpr std::chrono::seconds kDNSFlowIdle{15};

class TunnelDns final : public DnsFlowHandler {
 public:
  TunnelDns(net::Executor ex, std::shared_ptr<dnsResolver> resolver);
  void serve(std::shared_ptr<tunstack::UdpFlow> flow) override;

 private:
  net::Executor ex_;
  std::shared_ptr<dnsResolver> resolver_;
};

// Serves one flow: each query answered (a failed one logged as "tun: dns: %v" and left without
// an answer, the flow going on); the flow is closed when it goes quiet, when an answer cannot be
// written, and on every other way out.
net::Task<> handleDNSRequest(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::UdpFlow> flow);

}  // namespace core
