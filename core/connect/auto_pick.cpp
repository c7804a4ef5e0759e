#include "core/connect/auto_pick.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

#include "lib/net/tcp.h"

namespace core {

namespace {

constexpr int64_t kNoWeight = 1073741824;

// A float's whole part as an integer, held within the integer's range.
int64_t wholePart(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t clampedUnsigned(uint64_t u) {
  return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(u);
}

}  // namespace

std::optional<int64_t> nodeLoad(const protocol::NodeDescriptor& n) {
  auto it = n.Extra.find("load");
  if (it == n.Extra.end()) return std::nullopt;
  const wire::Json& v = it->second;
  if (v.is_number_unsigned()) return clampedUnsigned(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return wholePart(v.get<double>());
  return std::nullopt;
}

int64_t nodeWeight(const protocol::NodeDescriptor& n) {
  auto it = n.Extra.find("weight");
  if (it == n.Extra.end()) return kNoWeight;
  const wire::Json& v = it->second;
  if (v.is_number_float()) return v.get<double>() >= 0 ? wholePart(v.get<double>()) : kNoWeight;
  if (v.is_number_unsigned()) return clampedUnsigned(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 ? v.get<int64_t>() : kNoWeight;
  return kNoWeight;
}

void AutoPick::apply(size_t idx, std::optional<net::Clock::duration> rtt) {
  const auto& node = candidates_[idx];
  if (rtt) {
    if (!reachable_.idx || *rtt < reachable_.rtt) reachable_ = Best{idx, *rtt};
    auto load = nodeLoad(node);
    if ((!load || *load <= 90) && (!unloaded_.idx || *rtt < unloaded_.rtt)) unloaded_ = Best{idx, *rtt};
  }
  int64_t weight = nodeWeight(node);
  if (!lightest_ || weight < lightestWeight_) {
    lightest_ = idx;
    lightestWeight_ = weight;
  }
}

size_t AutoPick::choice() const {
  if (unloaded_.idx) return *unloaded_.idx;
  if (reachable_.idx) return *reachable_.idx;
  return lightest_.value_or(0);
}

net::Task<std::optional<net::Clock::duration>> probeNodeTcp(protocol::NodeDescriptor node, net::EventPtr cancel) {
  std::string host = node.Address.find(':') != std::string::npos ? "[" + node.Address + "]" : node.Address;
  std::string target = host + ":" + std::to_string(node.Port);
  net::DialOptions opts;
  opts.timeout = kProbeTimeout;
  opts.context.cancel = std::move(cancel);
  auto start = net::Clock::now();
  auto conn = co_await net::dialTcp(target, opts);
  if (!conn) co_return std::nullopt;
  auto rtt = net::Clock::now() - start;
  (*conn)->close();
  co_return rtt;
}

namespace {

// The probes' results in arrival order: room for one per candidate, so no probe ever waits to
// hand its result over. Touched on the network loop only.
struct ProbeResults {
  explicit ProbeResults(net::Executor ex) : wake(ex) { wake.expires_at(net::TimePoint::max()); }
  void push(size_t idx, std::optional<net::Clock::duration> rtt) {
    arrived.emplace_back(idx, rtt);
    wake.cancel();
  }
  std::deque<std::pair<size_t, std::optional<net::Clock::duration>>> arrived;
  net::asio::steady_timer wake;  // never expires by itself; push() cancels it
  size_t next = 0;               // the next candidate to probe
};

// One of the probing tasks: probes the next candidate nobody has taken until none is left.
net::Task<> probeInTurn(std::shared_ptr<ProbeResults> results,
                        std::shared_ptr<const std::vector<protocol::NodeDescriptor>> candidates, NodeProbe probe,
                        net::EventPtr cancel) {
  while (results->next < candidates->size()) {
    size_t idx = results->next++;
    std::optional<net::Clock::duration> rtt;
    try {
      rtt = co_await probe((*candidates)[idx], cancel);
    } catch (const std::exception&) {
      rtt.reset();  // a probe that fails in any way counts as unreachable
    }
    results->push(idx, rtt);
  }
}

}  // namespace

net::Task<protocol::NodeDescriptor> autoPickNode(std::vector<protocol::NodeDescriptor> candidates, net::EventPtr cancel,
                                                 NodeProbe probe) {
  if (candidates.empty()) co_return protocol::NodeDescriptor{};
  auto ex = co_await net::asio::this_coro::executor;
  auto results = std::make_shared<ProbeResults>(ex);
  auto shared = std::make_shared<const std::vector<protocol::NodeDescriptor>>(candidates);
  for (size_t i = 0; i < std::min(candidates.size(), kMaxProbesInFlight); ++i)
    net::asio::co_spawn(ex, probeInTurn(results, shared, probe, cancel), net::asio::detached);
  AutoPick pick(candidates);
  for (size_t taken = 0; taken < candidates.size(); ++taken) {
    while (results->arrived.empty()) co_await results->wake.async_wait(net::useTuple);
    auto [idx, rtt] = results->arrived.front();
    results->arrived.pop_front();
    pick.apply(idx, rtt);
  }
  co_return candidates[pick.choice()];
}

}  // namespace core
