// The tunnel's DNS resolver: while TUN mode runs, every DNS query the machine sends is answered
// here, from a small cache or by asking the upstream resolver over TCP — through the service's
// own SOCKS5 port, so the routing engine decides whether that goes direct or through the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/net/asio.h"

namespace core {

using DnsMessage = std::vector<uint8_t>;

inline constexpr std::string_view kDefaultDNSUpstream = "8.8.8.8:53";
inline constexpr std::chrono::seconds kDNSCacheLifetime{60};
// The cache holds at most this many answers; caching one more first sweeps it.
inline constexpr size_t kDNSCacheLimit = 4096;
inline constexpr std::chrono::seconds kDNSExchangeLimit{8};  // dial, then the whole exchange
inline constexpr size_t kDNSHeaderSize = 12;

struct DnsCacheEntry {
  DnsMessage resp;  // as the upstream sent it (the ID of the query that filled the entry)
  std::chrono::steady_clock::time_point expires;
};

class DnsResolver {
 public:
  // newDNSResolver: `socksAddr` is the local SOCKS5 port ("127.0.0.1:1080"); an empty upstream
  // is 8.8.8.8:53, one without a port gets port 53 (an IPv6 literal in brackets).
  DnsResolver(std::string socksAddr, std::string_view upstream);

  const std::string& upstream() const { return upstream_; }

  // The answer to `query`: from the cache (with the query's ID) while an answer for the same
  // message (all but its ID) is less than 60 s old, else from the upstream. Answers that say
  // "no error" or "no such name" are cached; others are passed on uncached. Runs on the network
  // loop; the cache lock is never held across the exchange.
  net::Task<base::Result<DnsMessage>> Resolve(DnsMessage query);
  // One DNS-over-TCP exchange with the upstream through the SOCKS5 port: 8 s to connect, then 8 s
  // for the rest. Fails with the dial, SOCKS5 or stream error, or "dns: short response".
  net::Task<base::Result<DnsMessage>> exchangeTCP(const DnsMessage& query);

  size_t cacheSize() const;

 private:
  void store(std::string key, const DnsMessage& resp);

  const std::string socksAddr_;
  const std::string upstream_;
  mutable std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, DnsCacheEntry> cache_;
};

// The upstream as dialled: "8.8.8.8:53" for "", "1.1.1.1:53" for "1.1.1.1",
// "[2001:db8::1]:53" for "2001:db8::1"; a text with a port stays as it is.
std::string dnsUpstreamAddr(std::string_view upstream);

}  // namespace core
