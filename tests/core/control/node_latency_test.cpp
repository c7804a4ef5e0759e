// The node picker's latency test: the measurement with probes whose times the test sets (order,
// shared targets, the bound, cancelling), the real probes against loopback listeners, and the
// endpoint in the controller's route table, with a caller that hangs up.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <thread>

#include "core/connect/node_latency.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/core/control/harness.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using core::NodeLatency;

namespace {

protocol::NodeDescriptor node(std::string id, std::string address, int port) {
  protocol::NodeDescriptor n;
  n.ID = std::move(id);
  n.Protocol = "vmess";
  n.Address = std::move(address);
  n.Port = port;
  return n;
}

// What the fake probes saw: how many were open at once at most, and each target's probes.
struct Probed {
  size_t open = 0, most = 0;
  std::map<std::string, int> times;
};

// Answers after a turn of the loop with the time its port names (port 0 fails), in microseconds.
net::Task<std::optional<net::Clock::duration>> timedProbe(std::shared_ptr<Probed> seen, protocol::NodeDescriptor n) {
  seen->most = std::max(seen->most, ++seen->open);
  seen->times[core::probeTarget(n)]++;
  co_await net::sleepFor(1ms);
  --seen->open;
  if (n.Port % 1000 == 0) co_return std::nullopt;
  co_return std::chrono::microseconds(n.Port % 1000 * 100);
}

// Ends only when the measurement is cancelled (or after 30 s), with no time.
net::Task<std::optional<net::Clock::duration>> probeUntilCancelled(net::EventPtr cancel) {
  co_await cancel->waitFor(30s);
  co_return std::nullopt;
}

std::vector<NodeLatency> measure(net::NetLoop& loop, std::vector<protocol::NodeDescriptor> nodes,
                                 std::shared_ptr<Probed> seen, net::EventPtr cancel = nullptr) {
  core::NodeProbe probe = [seen](protocol::NodeDescriptor n, net::EventPtr) { return timedProbe(seen, std::move(n)); };
  return net::runBlocking(loop.executor(), core::measureNodeLatencies(std::move(nodes), std::move(cancel), probe));
}

}  // namespace

TEST(NodeLatency, ResultsInTheNodesOrderEachTargetProbedOnce) {
  net::NetLoop loop;
  auto seen = std::make_shared<Probed>();
  // Times from the port: 1101 is 10.1 ms, 1003 is 0.3 ms, 2000 fails.
  auto got = measure(
      loop,
      {node("a", "10.0.0.1", 1101), node("b", "10.0.0.2", 2000), node("c", "10.0.0.1", 1101), node("d", "", 1101),
       node("e", "2001:db8::1", 1003), node("f", "10.0.0.3", 0), node("g", "10.0.0.3", 70000)},
      seen);
  std::vector<NodeLatency> want = {11ms, std::nullopt, 11ms, std::nullopt, 1ms, std::nullopt, std::nullopt};
  EXPECT_EQ(got, want);
  // One probe per distinct target; none for a node without an address or a port.
  EXPECT_EQ(seen->times,
            (std::map<std::string, int>{{"10.0.0.1:1101", 1}, {"10.0.0.2:2000", 1}, {"[2001:db8::1]:1003", 1}}));
  EXPECT_EQ(measure(loop, {}, seen), std::vector<NodeLatency>{});
}

// A long list is measured a bounded number of probes at a time (the automatic choice's bound),
// every target once: a list of thousands must not take the descriptors the proxies need.
TEST(NodeLatency, ALongListIsProbedABoundedNumberAtATime) {
  net::NetLoop loop;
  auto seen = std::make_shared<Probed>();
  std::vector<protocol::NodeDescriptor> nodes;
  for (int i = 0; i < 500; ++i) nodes.push_back(node("n" + std::to_string(i), "10.1.0.1", 1001 + i));
  auto got = measure(loop, nodes, seen);
  EXPECT_EQ(seen->most, core::kMaxProbesInFlight);
  EXPECT_EQ(seen->times.size(), nodes.size());
  for (const auto& [target, times] : seen->times) EXPECT_EQ(times, 1) << target;
  EXPECT_EQ(std::count(got.begin(), got.end(), std::nullopt), 0);
}

// Cancelled, the probes under way end at once and no other starts; what they measured is none.
TEST(NodeLatency, CancelEndsTheMeasurement) {
  net::NetLoop loop;
  auto started = std::make_shared<size_t>(0);
  core::NodeProbe probe = [started](protocol::NodeDescriptor, net::EventPtr cancel) {
    ++*started;
    return probeUntilCancelled(std::move(cancel));
  };
  std::vector<protocol::NodeDescriptor> nodes;
  for (int i = 0; i < 200; ++i) nodes.push_back(node("n" + std::to_string(i), "10.2.0.1", 1 + i));
  auto cancel = net::Event::create(loop.executor());
  std::thread later([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel->fire();
  });
  auto begun = std::chrono::steady_clock::now();
  auto got = net::runBlocking(loop.executor(), core::measureNodeLatencies(nodes, cancel, probe));
  later.join();
  // Far below the probes' own 30 s: they were ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(*started, core::kMaxProbesInFlight);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::nullopt), static_cast<long>(nodes.size()));
}

// The real probe: a listener answers, a closed port and a host that never answers do not (the
// last only at the probe limit).
TEST(NodeLatency, RealProbes) {
  net::NetLoop loop;
  boost::asio::thread_pool pool(1);
  core::exchanger engine(core::Config{}, loop, pool);
  testsupport::PortHolder listening;
  testsupport::SilentPort silent;
  auto got = net::runBlocking(loop.executor(),
                              core::measureNodeLatencies({node("up", "127.0.0.1", listening.port()),
                                                          node("refused", "127.0.0.1", testsupport::freePort()),
                                                          node("silent", "127.0.0.1", silent.port())},
                                                         nullptr, core::physicalProbe(engine)));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]);
  EXPECT_GE(*got[0], 1ms);
  EXPECT_LT(*got[0], core::kProbeTimeout);
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[2]);
  engine.stop();
  pool.join();
}

// The endpoint measures the account's nodes as last fetched: {id: ms or null}.
TEST(NodeLatency, EndpointAnswersForEveryHeldNode) {
  controltest::Harness h;
  testsupport::PortHolder listening;
  h.ctl().accountNodes().replace(
      std::vector<protocol::NodeDescriptor>{node("api-1", "127.0.0.1", listening.port()),
                                            node("api-2", "127.0.0.1", testsupport::freePort()), node("api-3", "", 0)});
  auto r = h.get("/v1/node_latency");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = controltest::Harness::json(r);
  ASSERT_EQ(j.size(), 3u) << r.body;
  ASSERT_TRUE(j["api-1"].is_number_integer()) << r.body;
  EXPECT_GE(j["api-1"].get<int64_t>(), 1);
  EXPECT_TRUE(j["api-2"].is_null()) << r.body;
  EXPECT_TRUE(j["api-3"].is_null()) << r.body;

  h.ctl().accountNodes().replace(std::vector<protocol::NodeDescriptor>{});
  EXPECT_EQ(h.get("/v1/node_latency").body, "{}\n");
}

// A caller that hangs up ends its measurement: a node that never answers is not waited for up
// to the probe limit.
TEST(NodeLatency, EndpointEndsWhenTheCallerHangsUp) {
  controltest::Harness h;
  testsupport::SilentPort silent;
  h.ctl().accountNodes().replace(std::vector<protocol::NodeDescriptor>{node("api-1", "127.0.0.1", silent.port())});
  auto cancel = net::Event::create(h.loop().executor());
  std::thread hangUp([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->fire();
  });
  auto begun = std::chrono::steady_clock::now();
  h.call("GET", "/v1/node_latency", "", {}, cancel);
  hangUp.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, core::kProbeTimeout);
}
