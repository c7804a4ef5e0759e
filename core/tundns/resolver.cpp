/*
 * Resolves raw DNS messages from a cache or by a TCP exchange through the SOCKS5 port. Resolve
 * looks the message up without its ID and on a miss calls exchangeTCP, which opens a new
 * connection for each query; store keeps the answers worth repeating. The mutex guards only the
 * map, so identical queries that miss together each go upstream and the last one stored wins.
 */
#include "core/tundns/resolver.h"

#include <array>
#include <charconv>

#include "lib/base/hostport.h"
#include "lib/net/owned.h"
#include "lib/net/socks_connect.h"
#include "lib/net/tcp.h"

namespace core {

using Clock = std::chrono::steady_clock;

namespace {

// The cache key: the whole message but its ID (flags, counts, question, additional records).
std::string keyOf(const DnsMessage& query) { return std::string(query.begin() + 2, query.end()); }

// The low four bits of the fourth header byte: 0x83 gives 3. exchangeTCP lets no response shorter
// than a header through, so the index is valid.
uint8_t rcodeOf(const DnsMessage& resp) { return resp[3] & 0x0f; }

constexpr uint8_t kNoError = 0;
constexpr uint8_t kNameError = 3;

}  // namespace

std::string dnsUpstreamAddr(std::string_view upstream) {
  if (upstream.empty()) return std::string(kDefaultDNSUpstream);
  if (base::splitHostPort(upstream)) return std::string(upstream);
  // Text with a colon gets past here only when splitHostPort refused it, and is then taken for a
  // bare IPv6 literal.
  if (upstream.find(':') == std::string_view::npos) return std::string(upstream) + ":53";
  return "[" + std::string(upstream) + "]:53";
}

DnsResolver::DnsResolver(std::string socksAddr, std::string_view upstream)
    : socksAddr_(std::move(socksAddr)), upstream_(dnsUpstreamAddr(upstream)) {}

size_t DnsResolver::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

net::Task<base::Result<DnsMessage>> DnsResolver::Resolve(DnsMessage query) {
  // keyOf and the ID copy below index into the header, so this check must come first.
  if (query.size() < kDNSHeaderSize) co_return base::Error::make("dns: short query");
  std::string key = keyOf(query);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && Clock::now() < it->second.expires) {
      DnsMessage answer = it->second.resp;
      // The entry carries the ID of the query that filled it; the client matches answers by its
      // own.
      answer[0] = query[0];
      answer[1] = query[1];
      co_return answer;
    }
  }
  auto resp = co_await exchangeTCP(query);
  if (!resp) co_return resp.error();
  if (uint8_t rcode = rcodeOf(*resp); rcode == kNoError || rcode == kNameError) store(std::move(key), *resp);
  co_return resp;
}

void DnsResolver::store(std::string key, const DnsMessage& resp) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (cache_.size() >= kDNSCacheLimit) {
    // One pass: expired answers go, and unexpired ones too while the cache is still full.
    for (auto it = cache_.begin(); it != cache_.end();) {
      // With 4096 unexpired entries the first one visited goes, the size drops to 4095 and the
      // rest stay. The map's order decides which, not age.
      if (it->second.expires <= now || cache_.size() >= kDNSCacheLimit)
        it = cache_.erase(it);
      else
        ++it;
    }
  }
  cache_[std::move(key)] = DnsCacheEntry{resp, now + kDNSCacheLifetime};
}

net::Task<base::Result<DnsMessage>> DnsResolver::exchangeTCP(const DnsMessage& query) {
  net::DialOptions opts;
  opts.timeout = kDNSExchangeLimit;
  auto dialed = co_await net::dialTcp(socksAddr_, opts);
  if (!dialed) co_return dialed.error();
  net::Owned conn(std::move(*dialed));  // closed on every way out
  // An absolute deadline shared by the SOCKS5 handshake, the write and both reads; with the dial's
  // own limit, an exchange may take about 16 s.
  conn->setDeadline(net::Clock::now() + kDNSExchangeLimit);

  auto hp = base::splitHostPort(upstream_);
  std::string host = hp ? hp->host : upstream_;
  uint16_t port = 0;  // a port that is not a number
  if (hp) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), value);
    // The whole text must be a number in range: "53x" and "70000" both leave port 0.
    if (ec == std::errc() && end == hp->port.data() + hp->port.size() && value <= 65535)
      port = static_cast<uint16_t>(value);
  }
  if (auto err = co_await net::socksConnect(*conn, host, port)) co_return err;

  DnsMessage framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(query.size() & 0xff));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto w = co_await conn->write(framed); w.err) co_return w.err;

  std::array<uint8_t, 2> len{};
  if (auto r = co_await net::readFull(*conn, len); r.err) co_return r.err;
  size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  // Resolve and dnsTruncated rely on this minimum when they touch header bytes.
  if (n < kDNSHeaderSize) co_return base::Error::make("dns: short response");
  DnsMessage resp(n);
  if (auto r = co_await net::readFull(*conn, resp); r.err) co_return r.err;
  co_return resp;
}

}  // namespace core
