/*
 * Answers the DNS queries of captured UDP flows and TCP connections through one shared resolver.
 * Each flow or connection gets its own detached task, which takes a query, waits for its answer
 * and writes it before reading the next, so a slow query holds up those behind it. The tasks
 * differ on failure: UDP goes on with the next query, TCP closes.
 */
#include "core/tun/tunnel_dns.h"

#include <array>

#include "core/tundns/truncated.h"
#include "lib/base/log.h"
#include "lib/net/owned.h"
#include "lib/tunstack/udp_flow.h"

namespace core {

TunnelDns::TunnelDns(net::Executor ex, std::shared_ptr<dnsResolver> resolver)
    : ex_(std::move(ex)), resolver_(std::move(resolver)) {}

void TunnelDns::serve(std::shared_ptr<tunstack::UdpFlow> flow) {
  // The task holds its own reference to the resolver and nothing of this object, so it may outlive
  // the handler.
  net::asio::co_spawn(ex_, handleDNSRequest(resolver_, std::move(flow)), net::asio::detached);
}

void TunnelDns::serveTcp(std::shared_ptr<tunstack::TcpConn> conn) {
  net::asio::co_spawn(ex_, handleDNSOverTCP(resolver_, std::move(conn)), net::asio::detached);
}

net::Task<> handleDNSRequest(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::UdpFlow> flow) {
  net::Owned owned(flow);  // closed on every way out
  for (;;) {
    auto query = co_await flow->read(kDNSFlowIdle);
    if (!query) co_return;
    // Resolve consumes the query, but dnsTruncated still needs its question section.
    DnsMessage asked = *query;
    auto answer = co_await resolver->Resolve(std::move(*query));
    if (!answer) {
      base::logf("tun: dns: %v", answer.error());
      continue;
    }
    if (answer->size() > tunstack::UdpFlow::kMaxDatagram) *answer = dnsTruncated(asked, *answer);
    if (auto err = flow->write(*answer)) {
      base::logf("tun: dns: %v", err);
      co_return;
    }
  }
}

net::Task<> handleDNSOverTCP(std::shared_ptr<dnsResolver> resolver, std::shared_ptr<tunstack::TcpConn> conn) {
  net::Owned owned(conn);  // closed on every way out
  conn->settle();          // no upstream to wait for: not an attempt in flight
  for (;;) {
    // One deadline covers the prefix and the body, so a query trickling in gets no extra time.
    conn->setReadDeadline(net::Clock::now() + kDNSFlowIdle);
    std::array<uint8_t, 2> len{};
    if (auto r = co_await net::readFull(*conn, len); r.err) co_return;
    size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
    if (n < kDNSHeaderSize) co_return;
    DnsMessage query(n);
    if (auto r = co_await net::readFull(*conn, query); r.err) co_return;
    // Time spent on the upstream does not count as idle; the next round sets a fresh deadline.
    conn->setReadDeadline(std::nullopt);
    auto answer = co_await resolver->Resolve(std::move(query));
    if (!answer) {
      base::logf("tun: dns: %v", answer.error());
      co_return;
    }
    // The upstream's answer came over TCP too, so its length fits the 2-byte prefix.
    DnsMessage framed;
    framed.reserve(answer->size() + 2);
    // High byte first: an answer of 300 bytes gets the prefix 0x01 0x2c.
    framed.push_back(static_cast<uint8_t>(answer->size() >> 8));
    framed.push_back(static_cast<uint8_t>(answer->size() & 0xff));
    framed.insert(framed.end(), answer->begin(), answer->end());
    if (auto w = co_await conn->write(framed); w.err) co_return;
  }
}

}  // namespace core
