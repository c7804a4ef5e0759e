// The automatic choice: its rules with probes whose order of arrival and times the test sets, and
// the real TCP probe against loopback listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/connect/auto_pick.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;

namespace {

// Checks how autoPickNode chooses a node, how nodeLoad and nodeWeight read their numbers, and that
// probeNodeTcp tells a listening port from a refusing one. For the rules, pick turns Candidate
// rows into node descriptors and answers each probe from a map of Outcome by node id. Arrival and
// reported time are separate fields, so a node can answer first and still be the slower one. A
// second fake probe counts its own runs to check the limit on parallel probing.
struct Outcome {
  int arrival = 0;           // results arrive in ascending order of this (all distinct)
  std::optional<int> rttMs;  // nullopt: the probe failed
};

// Arrives after `arrival` turns of the loop, whatever time it reports.
net::Task<std::optional<net::Clock::duration>> fakeProbe(Outcome o) {
  auto ex = co_await net::asio::this_coro::executor;
  // Each post sends the coroutine back through the loop's queue. Of probes started together, one
  // with arrival 0 therefore ends before one with arrival 2, without any real waiting.
  for (int i = 0; i < o.arrival; ++i) co_await net::asio::post(ex, net::asio::use_awaitable);
  if (!o.rttMs) co_return std::nullopt;
  co_return std::chrono::milliseconds(*o.rttMs);
}

struct Candidate {
  std::string id;
  Outcome outcome;
  // Has no default: a row that left it out would hold JSON null, which is a present key. Rows
  // without a weight therefore pass kNone.
  wire::Json weight;                                 // discarded: no "weight"
  wire::Json load = wire::Json::value_t::discarded;  // discarded: no "load"
};

std::string pick(net::NetLoop& loop, const std::vector<Candidate>& cands) {
  std::vector<protocol::NodeDescriptor> nodes;
  std::map<std::string, Outcome> outcomes;
  for (const auto& c : cands) {
    protocol::NodeDescriptor n;
    n.ID = c.id;
    if (!c.weight.is_discarded()) n.Extra["weight"] = c.weight;
    if (!c.load.is_discarded()) n.Extra["load"] = c.load;
    nodes.push_back(n);
    outcomes[c.id] = c.outcome;
  }
  // The map is captured by value and fakeProbe takes its Outcome by value, so the coroutine does
  // not depend on n, which is gone once the lambda has returned its task.
  core::NodeProbe probe = [outcomes](protocol::NodeDescriptor n, net::EventPtr) {
    return fakeProbe(outcomes.at(n.ID));
  };
  return net::runBlocking(loop.executor(), core::autoPickNode(nodes, nullptr, probe)).ID;
}

const wire::Json kNone = wire::Json::value_t::discarded;

// Probes that count themselves: how many are open at once, and which nodes were probed.
struct ProbeCount {
  // most keeps the peak of open. probed is a multiset so that a node probed twice shows up as a
  // count of 2.
  size_t open = 0, most = 0;
  std::multiset<std::string> probed;
};

net::Task<std::optional<net::Clock::duration>> countedProbe(std::shared_ptr<ProbeCount> count, std::string id) {
  count->most = std::max(count->most, ++count->open);
  // Suspending while counted as open lets other probes start; without it open would not rise above
  // 1.
  co_await net::sleepFor(1ms);
  --count->open;
  count->probed.insert(id);
  co_return id == "137" ? 1ms : 100ms;
}

}  // namespace

// A row reads id, {arrival, time in ms}, weight, load. {"a", {0, 30}, 1, 95} is a node that
// answers first and reports 30 ms; {0, {}} is one whose probe failed.
TEST(AutoPick, Rules) {
  net::NetLoop loop;
  // Loads up to 90 are preferred, and time decides within the group. In the row of unknown loads,
  // heavy (99) drops out despite its 5 ms, and text wins with 30 ms against 35 and 40. A load of
  // 90.9 reads as 90 and passes; 91.0 does not. Weight decides when all probes fail: 1073741823.9
  // reads as 1073741823, one below what the unusable weights count as, so frac wins though it
  // arrives last.
  struct Case {
    const char* what;
    std::vector<Candidate> cands;
    std::string want;
  } cases[] = {
      {"all fail: the smallest weight, though it arrives last",
       {{"a", {0, {}}, 5}, {"b", {2, {}}, 2}, {"c", {1, {}}, 9}},
       "b"},
      {"all fail, equal weights: the first to arrive", {{"a", {2, {}}, 4}, {"b", {0, {}}, 4}, {"c", {1, {}}, 4}}, "b"},
      {"load 95 everywhere: the fastest, not the first to arrive",
       {{"a", {0, 30}, 1, 95}, {"b", {2, 10}, 1, 95}, {"c", {1, 20}, 1, 95}},
       "b"},
      {"load 90 and slower beats load 91 and faster",
       {{"fast91", {0, 10}, 1, 91}, {"slow90", {1, 50}, 1, 90}},
       "slow90"},
      {"equal times: the first to arrive", {{"a", {1, 20}, 1, 10}, {"b", {0, 20}, 1, 10}}, "b"},
      {"unknown loads count as unloaded",
       {{"heavy", {0, 5}, 1, 99}, {"null", {1, 40}, 1, nullptr}, {"text", {2, 30}, 1, "low"}, {"none", {3, 35}, 1}},
       "text"},
      {"a fractional load loses its fraction", {{"heavy", {0, 5}, 1, 91.0}, {"light", {1, 40}, 1, 90.9}}, "light"},
      {"reachable beats a lighter node that failed", {{"light", {0, {}}, 0}, {"heavy", {1, 300}, 50}}, "heavy"},
      {"weights: fraction dropped; negative, text or none count as 1073741824",
       {{"neg", {0, {}}, -1}, {"text", {1, {}}, "1"}, {"none", {2, {}}, kNone}, {"frac", {3, {}}, 1073741823.9}},
       "frac"},
      {"weights: a negative float is no weight either", {{"negf", {0, {}}, -0.5}, {"big", {1, {}}, 1073741823}}, "big"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(loop, c.cands), c.want) << c.what;
}

// A long list is probed a bounded number at a time, every node once: a list of thousands must
// not take the descriptors the proxies need.
TEST(AutoPick, ALongListIsProbedABoundedNumberAtATime) {
  net::NetLoop loop;
  std::vector<protocol::NodeDescriptor> nodes(500);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].ID = std::to_string(i);
  auto count = std::make_shared<ProbeCount>();
  core::NodeProbe probe = [count](protocol::NodeDescriptor n, net::EventPtr) { return countedProbe(count, n.ID); };
  // Node 137 alone reports 1 ms against 100 ms for the others, so finding it takes more than the
  // first answer.
  EXPECT_EQ(net::runBlocking(loop.executor(), core::autoPickNode(nodes, nullptr, probe)).ID, "137");
  // Equality also demands that the limit is reached, so probing one node at a time would fail
  // here.
  EXPECT_EQ(count->most, core::kMaxProbesInFlight);
  // The total counts repeats; together with the loop below it rules out nodes left out or probed
  // twice.
  EXPECT_EQ(count->probed.size(), nodes.size());
  for (const auto& n : nodes) EXPECT_EQ(count->probed.count(n.ID), 1u) << n.ID;
}

TEST(AutoPick, ReadingLoadAndWeight) {
  auto node = [](const char* key, wire::Json v) {
    protocol::NodeDescriptor n;
    n.Extra[key] = v;
    return n;
  };
  EXPECT_EQ(core::nodeLoad(node("load", 42)), 42);
  EXPECT_EQ(core::nodeLoad(node("load", 42.9)), 42);
  // A negative load is kept as it is, while a negative weight below is replaced by the default.
  EXPECT_EQ(core::nodeLoad(node("load", -3)), -3);
  EXPECT_EQ(core::nodeLoad(node("load", nullptr)), std::nullopt);
  EXPECT_EQ(core::nodeLoad(node("load", "42")), std::nullopt);
  // 1e300 does not fit in int64_t, and converting it directly would be undefined behaviour, so the
  // reading is capped at the largest value.
  EXPECT_EQ(core::nodeLoad(node("load", 1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(core::nodeLoad(protocol::NodeDescriptor{}), std::nullopt);
  EXPECT_EQ(core::nodeWeight(node("weight", 7)), 7);
  EXPECT_EQ(core::nodeWeight(node("weight", 7.99)), 7);
  // Zero is a real weight, and the lightest one, not a sign of a missing value.
  EXPECT_EQ(core::nodeWeight(node("weight", 0)), 0);
  EXPECT_EQ(core::nodeWeight(node("weight", -7)), 1073741824);
  // A boolean is not taken as the number 1.
  EXPECT_EQ(core::nodeWeight(node("weight", true)), 1073741824);
  EXPECT_EQ(core::nodeWeight(protocol::NodeDescriptor{}), 1073741824);
}

TEST(AutoPick, RealProbesFindTheListeningNodes) {
  net::NetLoop loop;
  testsupport::PortHolder v4;
  // Port 0 lets the system choose a free port, which is read back from the socket below. A machine
  // without IPv6 loopback stops at the next line.
  auto v6 = net::listenTcp(loop.executor(), "[::1]:0");
  ASSERT_TRUE(v6) << v6.error().message();
  protocol::NodeDescriptor a, b, refused;
  a.ID = "v4";
  a.Address = "127.0.0.1";
  a.Port = v4.port();
  b.ID = "v6";
  b.Address = "::1";  // dialled in brackets
  b.Port = v6->local_endpoint().port();
  refused.ID = "refused";
  refused.Address = "127.0.0.1";
  refused.Port = testsupport::freePort();
  for (const auto& n : {a, b}) {
    // The test accepts nothing on v6: the system completes the handshake for a listening socket,
    // which is enough for the probe.
    auto rtt = net::runBlocking(loop.executor(), core::probeNodeTcp(n, nullptr));
    EXPECT_TRUE(rtt) << n.ID;
  }
  EXPECT_FALSE(net::runBlocking(loop.executor(), core::probeNodeTcp(refused, nullptr)));

  // A lighter node that refuses loses to one that answers.
  refused.Extra["weight"] = 0;
  // By weight alone refused would win with 0 against 5, so picking v4 shows that being reachable
  // comes first.
  a.Extra["weight"] = 5;
  core::NodeProbe probe = core::probeNodeTcp;
  EXPECT_EQ(net::runBlocking(loop.executor(), core::autoPickNode({refused, a}, nullptr, probe)).ID, "v4");
  // The listener belongs to the loop, and asio sockets must not be used from two threads at once,
  // so it is closed there.
  loop.runSync([&] { v6->close(); });
}
