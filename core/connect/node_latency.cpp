#include "core/connect/node_latency.h"

#include <algorithm>
#include <map>
#include <memory>

#include "lib/net/tcp.h"

namespace core {

using namespace std::chrono_literals;

namespace {

using Rtt = std::optional<net::Clock::duration>;

// One connection within kProbeTimeout from `bind` (none: wherever the system picks), closed
// at once; the time from just before the dial to its success.
net::Task<Rtt> probeFrom(protocol::NodeDescriptor node, net::EventPtr cancel, std::optional<net::BindTarget> bind) {
  net::DialOptions opts;
  opts.timeout = kProbeTimeout;
  opts.context.cancel = std::move(cancel);
  opts.bind = std::move(bind);
  auto start = net::Clock::now();
  auto conn = co_await net::dialTcp(probeTarget(node), opts);
  if (!conn) co_return std::nullopt;
  auto rtt = net::Clock::now() - start;
  (*conn)->close();
  co_return rtt;
}

// The distinct targets of one measurement and their results. Touched on the network loop only.
struct Measurement {
  explicit Measurement(net::Executor ex) : allEnded(std::move(ex)) { allEnded.expires_at(net::TimePoint::max()); }
  std::vector<protocol::NodeDescriptor> probes;  // one node per distinct target
  std::vector<Rtt> results;                      // per entry of `probes`
  size_t next = 0;                               // the next entry nobody has taken
  size_t working = 0;                            // probing tasks not yet ended
  net::asio::steady_timer allEnded;              // never expires by itself; the last task cancels it
};

// One of the probing tasks: probes the next target nobody has taken until none is left or the
// measurement is cancelled.
net::Task<> probeInTurn(std::shared_ptr<Measurement> m, NodeProbe probe, net::EventPtr cancel) {
  while (m->next < m->probes.size() && !(cancel && cancel->fired())) {
    size_t i = m->next++;
    try {
      auto probing = probe(m->probes[i], cancel);  // named: see GCC 12 in the README
      m->results[i] = co_await std::move(probing);
    } catch (const std::exception&) {
      m->results[i].reset();  // a probe that fails in any way counts as no answer
    }
  }
  if (--m->working == 0) m->allEnded.cancel();
}

}  // namespace

std::string probeTarget(const protocol::NodeDescriptor& n) {
  if (n.Address.empty() || n.Port <= 0 || n.Port > 65535) return "";
  std::string host = n.Address.find(':') != std::string::npos ? "[" + n.Address + "]" : n.Address;
  return host + ":" + std::to_string(n.Port);
}

net::Task<std::vector<NodeLatency>> measureNodeLatencies(std::vector<protocol::NodeDescriptor> nodes,
                                                         net::EventPtr cancel, NodeProbe probe) {
  std::vector<NodeLatency> out(nodes.size());
  auto ex = co_await net::asio::this_coro::executor;
  auto m = std::make_shared<Measurement>(ex);
  std::map<std::string, size_t> probeOf;                     // target -> entry of m->probes
  std::vector<std::optional<size_t>> entryOf(nodes.size());  // node -> entry of m->probes
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string target = probeTarget(nodes[i]);
    if (target.empty()) continue;
    auto [it, fresh] = probeOf.emplace(target, m->probes.size());
    if (fresh) m->probes.push_back(nodes[i]);
    entryOf[i] = it->second;
  }
  m->results.resize(m->probes.size());
  m->working = std::min(m->probes.size(), kMaxProbesInFlight);
  if (m->working == 0) co_return out;
  for (size_t w = 0, n = m->working; w < n; ++w)
    net::asio::co_spawn(ex, probeInTurn(m, probe, cancel), net::asio::detached);
  while (m->working > 0) co_await m->allEnded.async_wait(net::useTuple);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!entryOf[i]) continue;
    const Rtt& rtt = m->results[*entryOf[i]];
    if (rtt) out[i] = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(*rtt));
  }
  co_return out;
}

NodeProbe physicalProbe(const exchanger& engine) {
  return [e = &engine](protocol::NodeDescriptor node, net::EventPtr cancel) {
    auto bind = e->localBindFor(probeTarget(node));
    return probeFrom(std::move(node), std::move(cancel), std::move(bind));
  };
}

}  // namespace core
