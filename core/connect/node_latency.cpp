/*
 * Turns a list of nodes into a list of connect times of the same length and order. Nodes are
 * grouped by target string, a bounded runner probes one node per group, and each group's time is
 * then copied back to its members. The probe passed in decides where connections leave from;
 * physicalProbe builds one that asks the engine for its local binding.
 */
#include "core/connect/node_latency.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "lib/net/bounded_work.h"

namespace core {

using namespace std::chrono_literals;

net::Task<std::vector<NodeLatency>> measureNodeLatencies(std::vector<protocol::NodeDescriptor> nodes,
                                                         net::EventPtr cancel, NodeProbe probe) {
  using Rtt = std::optional<net::Clock::duration>;
  std::vector<NodeLatency> out(nodes.size());
  // One probe per distinct target; each node reads its target's result.
  auto probes = std::make_shared<std::vector<protocol::NodeDescriptor>>();
  std::map<std::string, size_t> probeOf;                     // target -> entry of probes
  std::vector<std::optional<size_t>> entryOf(nodes.size());  // node -> entry of probes
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string target = probeTarget(nodes[i]);
    if (target.empty()) continue;
    // emplace keeps an existing entry: for targets A, B, A the third node gets index 0 with fresh
    // false, so probes holds two nodes.
    auto [it, fresh] = probeOf.emplace(target, probes->size());
    if (fresh) probes->push_back(nodes[i]);
    entryOf[i] = it->second;
  }
  std::vector<Rtt> results(probes->size());
  // Once cancelled, the probes still to start end at once without a connection.
  std::function<net::Task<Rtt>(size_t)> job = [probes, probe, cancel](size_t i) {
    return probeOrUnreachable(probe, (*probes)[i], cancel);
  };
  // results lives in this coroutine's frame, so runBounded must make its last call to take before
  // it resumes us.
  std::function<void(size_t, Rtt)> take = [&results](size_t i, Rtt rtt) { results[i] = rtt; };
  co_await net::runBounded<Rtt>(probes->size(), kMaxProbesInFlight, std::move(job), std::move(take));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!entryOf[i]) continue;
    const Rtt& rtt = results[*entryOf[i]];
    // 12.3 ms becomes 13 ms.
    if (rtt) out[i] = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(*rtt));
  }
  co_return out;
}

NodeProbe physicalProbe(const Exchanger& engine) {
  return [e = &engine](protocol::NodeDescriptor node, net::EventPtr cancel) {
    // Asked anew for each probe, and before node is moved from.
    auto bind = e->localBindFor(probeTarget(node));
    return probeNodeTcpFrom(std::move(node), std::move(cancel), std::move(bind));
  };
}

}  // namespace core
