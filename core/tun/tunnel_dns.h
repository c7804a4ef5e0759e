// The tunnel's DNS service: each UDP flow to port 53 that the stack captures is served by a task
// that answers its queries through the resolver until the flow has been quiet for 15 s; so is
// each TCP connection to the tunnel's DNS address, where resolvers ask again for answers too
// large for a datagram.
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
  void serveTcp(std::shared_ptr<tunstack::TcpConn> conn) override;

 private:
  net::Executor ex_;
  std::shared_ptr<dnsResolver> resolver_;
};

// Serves one flow: each query answered (a failed one logged as "tun: dns: %v" and left without
// an answer, the flow going on); an answer too large for a datagram is sent as the question with
// the "truncated" flag (dnsTruncated), so the application asks again over TCP. The flow is closed
// when it goes quiet, when an answer cannot be written (logged), and on every other way out.
net::Task<> handleDNSRequest(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::UdpFlow> flow);
// Serves one DNS-over-TCP connection: length-prefixed queries answered in turn from the same
// resolver. Closed when no query arrives for 15 s, at a malformed length, after a failed query
// (logged as "tun: dns: %v"), and on every other way out.
net::Task<> handleDNSOverTCP(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::TcpConn> conn);

}  // namespace core
