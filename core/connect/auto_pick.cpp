/*
 * Picks a node by timing one TCP connection to each candidate. autoPickNode() gives runBounded() a
 * job that probes by index and a callback that feeds each result to AutoPick::apply(); when all
 * results are in, choice() names the index to return. A failed probe still counts: its node's
 * weight is recorded, and weight decides when no candidate answers.
 */
#include "core/connect/auto_pick.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "lib/net/bounded_work.h"
#include "lib/net/tcp.h"

namespace core {

namespace {

constexpr int64_t kNoWeight = 1073741824;

// A float's whole part as an integer, held within the integer's range.
int64_t wholePart(double d) {
  // NaN fails both comparisons below, so it needs its own test. The bounds lie just inside the
  // int64_t range (about 9.223e18), since casting a double outside that range is undefined.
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
  // is_number_integer() also holds for unsigned values, so this test must come first; otherwise a
  // value above the int64_t maximum would not be clamped.
  if (v.is_number_unsigned()) return clampedUnsigned(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return wholePart(v.get<double>());
  return std::nullopt;
}

int64_t nodeWeight(const protocol::NodeDescriptor& n) {
  auto it = n.Extra.find("weight");
  if (it == n.Extra.end()) return kNoWeight;
  const wire::Json& v = it->second;
  // The sign is tested before the fraction is dropped: 2.9 gives 2, but -0.5 gives kNoWeight and
  // not 0. NaN fails the comparison and gives kNoWeight too.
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
    // With answers of 40 ms at load 95 and 60 ms at load 30, reachable_ holds the first and
    // unloaded_ the second, and choice() returns the second although it is slower.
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

std::string probeTarget(const protocol::NodeDescriptor& n) {
  if (n.Address.empty() || n.Port <= 0 || n.Port > 65535) return "";
  // Without brackets, the colons of an IPv6 address could not be told from the one before the
  // port.
  std::string host = n.Address.find(':') != std::string::npos ? "[" + n.Address + "]" : n.Address;
  return host + ":" + std::to_string(n.Port);
}

net::Task<std::optional<net::Clock::duration>> probeNodeTcpFrom(protocol::NodeDescriptor node, net::EventPtr cancel,
                                                                std::optional<net::BindTarget> bind) {
  std::string target = probeTarget(node);
  if (target.empty()) co_return std::nullopt;
  net::DialOptions opts;
  opts.timeout = kProbeTimeout;
  opts.context.cancel = std::move(cancel);
  opts.bind = std::move(bind);
  auto start = net::Clock::now();
  auto conn = co_await net::dialTcp(target, opts);
  if (!conn) co_return std::nullopt;
  auto rtt = net::Clock::now() - start;
  (*conn)->close();
  co_return rtt;
}

net::Task<std::optional<net::Clock::duration>> probeNodeTcp(protocol::NodeDescriptor node, net::EventPtr cancel) {
  return probeNodeTcpFrom(std::move(node), std::move(cancel), std::nullopt);
}

net::Task<std::optional<net::Clock::duration>> probeOrUnreachable(NodeProbe probe, protocol::NodeDescriptor node,
                                                                  net::EventPtr cancel) {
  if (cancel && cancel->fired()) co_return std::nullopt;  // cancelled before its turn: not started
  try {
    // The call is inside the try as well as the await, because a std::function can throw before it
    // returns a task, as an empty one does.
    auto probing = probe(std::move(node), std::move(cancel));  // named: see GCC 12 in the README
    co_return co_await std::move(probing);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

net::Task<protocol::NodeDescriptor> autoPickNode(std::vector<protocol::NodeDescriptor> candidates, net::EventPtr cancel,
                                                 NodeProbe probe) {
  if (candidates.empty()) co_return protocol::NodeDescriptor{};
  auto shared = std::make_shared<const std::vector<protocol::NodeDescriptor>>(candidates);
  using Rtt = std::optional<net::Clock::duration>;
  // The lambda is no coroutine itself: it passes probe, node and cancel by value to
  // probeOrUnreachable(), whose frame keeps them, so a started probe does not depend on the
  // lambda's captures.
  std::function<net::Task<Rtt>(size_t)> job = [shared, probe, cancel](size_t idx) {
    return probeOrUnreachable(probe, (*shared)[idx], cancel);
  };
  // pick refers to candidates and take refers to pick, so both must outlive the runBounded() call.
  AutoPick pick(candidates);
  std::function<void(size_t, Rtt)> take = [&pick](size_t idx, Rtt rtt) { pick.apply(idx, rtt); };
  co_await net::runBounded<Rtt>(candidates.size(), kMaxProbesInFlight, std::move(job), std::move(take));
  co_return candidates[pick.choice()];
}

}  // namespace core
