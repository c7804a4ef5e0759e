// The automatic node choice (autoPickNode with its real TCP probes) over 50 candidates:
//  - 10 of them silent: their SYNs vanish, so those probes end only at the 3 s limit; the
//    decision should come once the slowest probe has ended (the limit plus a little), not after
//    the sum of the probes;
//  - all 50 answering, for comparison.
// Then the node picker's latency test (measureNodeLatencies with the probe it uses) over the same
// 50: every result, the 10 silent ones included, within the probe limit plus 100 ms.
// The answering candidates are loopback listeners that accept and close. The silent ones are
// SILENT_PREFIX.2 to SILENT_PREFIX.11, port 80, which run.sh routes into a TUN device that
// nobody reads, inside a network namespace of the benchmark's own.
//   autopick_bench SILENT_PREFIX [RUNS]
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/connect/auto_pick.h"
#include "core/connect/node_latency.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCandidates = 50;
constexpr int kSilent = 10;

net::Task<> acceptAndClose(std::shared_ptr<net::tcp::acceptor> ln) {
  for (;;) {
    auto [ec, sock] = co_await ln->async_accept(net::useTuple);
    if (ec) co_return;  // closed at the end, or out of descriptors: stop either way
    boost::system::error_code ignored;
    sock.close(ignored);
  }
}

// Loopback listeners that accept every connection and close it, on a loop of their own.
class Answerers {
 public:
  explicit Answerers(int n) {
    for (int i = 0; i < n; ++i) {
      auto ln = net::listenTcp(loop_.executor(), "127.0.0.1:0");
      if (!ln) {
        std::fprintf(stderr, "listen: %s\n", ln.error().message().c_str());
        std::exit(1);
      }
      auto shared = std::make_shared<net::tcp::acceptor>(std::move(*ln));
      ports_.push_back(shared->local_endpoint().port());
      listeners_.push_back(shared);
      loop_.runSync(
          [shared] { net::asio::co_spawn(shared->get_executor(), acceptAndClose(shared), net::asio::detached); });
    }
  }
  ~Answerers() {
    loop_.runSync([this] {
      for (auto& ln : listeners_) ln->close();
    });
  }
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  net::NetLoop loop_;
  std::vector<std::shared_ptr<net::tcp::acceptor>> listeners_;
  std::vector<uint16_t> ports_;
};

std::vector<protocol::NodeDescriptor> candidates(const Answerers& ans, const std::string& silentPrefix, int silent) {
  std::vector<protocol::NodeDescriptor> out;
  int nextSilent = 0;
  size_t nextAnswering = 0;
  for (int i = 0; i < kCandidates; ++i) {
    protocol::NodeDescriptor n;
    n.Protocol = "vmess";
    n.Extra["weight"] = i;
    // The silent ones spread through the list, so that neither end of it is special.
    if (nextSilent < silent && i % (kCandidates / silent) == 2) {
      n.ID = "silent-" + std::to_string(nextSilent);
      n.Address = silentPrefix + "." + std::to_string(2 + nextSilent++);
      n.Port = 80;
    } else {
      n.ID = "answering-" + std::to_string(nextAnswering);
      n.Address = "127.0.0.1";
      n.Port = ans.ports().at(nextAnswering++);
    }
    out.push_back(n);
  }
  return out;
}

struct Run {
  double ms;
  std::string chosen;
};

Run pickOnce(net::NetLoop& loop, const std::vector<protocol::NodeDescriptor>& cands) {
  core::NodeProbe probe = core::probeNodeTcp;
  auto start = Clock::now();
  auto chosen = net::runBlocking(loop.executor(), core::autoPickNode(cands, nullptr, probe));
  return Run{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), chosen.ID};
}

struct Measured {
  double ms;
  int answered = 0, silent = 0;  // results with a time; none among the silent candidates
};

Measured measureOnce(net::NetLoop& loop, const core::exchanger& engine, const std::vector<protocol::NodeDescriptor>& cands) {
  auto start = Clock::now();
  auto got = net::runBlocking(loop.executor(), core::measureNodeLatencies(cands, nullptr, core::physicalProbe(engine)));
  Measured m{std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  for (size_t i = 0; i < cands.size(); ++i) {
    if (!got[i]) continue;
    m.answered++;
    if (cands[i].ID.rfind("silent-", 0) == 0) m.silent++;
  }
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: autopick_bench SILENT_PREFIX [RUNS]\n");
    return 2;
  }
  std::string silentPrefix = argv[1];
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  double limitMs = std::chrono::duration<double, std::milli>(core::kProbeTimeout).count();
  double goalMs = limitMs + 50;

  Answerers ans(kCandidates);
  net::NetLoop loop;

  auto mixed = candidates(ans, silentPrefix, kSilent);
  std::printf("autopick: %d candidates, %d never answer; probe limit %.0f ms, goal <= %.0f ms\n", kCandidates, kSilent,
              limitMs, goalMs);
  std::vector<double> times;
  bool silentAnswered = false;
  for (int r = 0; r < runs; ++r) {
    auto run = pickOnce(loop, mixed);
    times.push_back(run.ms);
    silentAnswered = silentAnswered || run.ms < limitMs || run.chosen.rfind("silent-", 0) == 0;
    std::printf("  run %d: decision after %.1f ms (chose %s)\n", r + 1, run.ms, run.chosen.c_str());
  }
  double worst = *std::max_element(times.begin(), times.end());
  std::printf("  decision time: median %.1f ms, worst %.1f ms, over the limit by %.1f ms (worst) -> %s\n",
              median(times), worst, worst - limitMs, worst <= goalMs ? "within the goal" : "OVER THE GOAL");
  std::printf("  (the probes one after another would take at least %d x %.0f ms = %.0f ms)\n", kSilent, limitMs,
              kSilent * limitMs);
  if (silentAnswered)
    std::printf("  WARNING: a silent candidate answered or failed early: is %s.0/24 routed into a silent device?\n",
                silentPrefix.c_str());

  auto answering = candidates(ans, silentPrefix, 0);
  std::vector<double> quick;
  for (int r = 0; r < runs; ++r) quick.push_back(pickOnce(loop, answering).ms);
  std::printf("autopick: %d candidates, all answering: decision median %.2f ms, worst %.2f ms\n", kCandidates,
              median(quick), *std::max_element(quick.begin(), quick.end()));

  // The picker's latency test: the same candidates, every result back within the limit + 100 ms.
  boost::asio::thread_pool pool(1);
  core::exchanger engine(core::Config{}, loop, pool);
  double latencyGoal = limitMs + 100;
  std::vector<double> measured;
  bool allAnswered = true;
  std::printf("node latency: %d nodes, %d never answer; goal: every result within %.0f ms\n", kCandidates, kSilent,
              latencyGoal);
  for (int r = 0; r < runs; ++r) {
    auto m = measureOnce(loop, engine, mixed);
    measured.push_back(m.ms);
    allAnswered = allAnswered && m.answered == kCandidates - kSilent && m.silent == 0;
    std::printf("  run %d: all %d results after %.1f ms (%d with a time, %d silent with one)\n", r + 1, kCandidates, m.ms,
                m.answered, m.silent);
  }
  double latencyWorst = *std::max_element(measured.begin(), measured.end());
  std::printf("  results: median %.1f ms, worst %.1f ms, over the limit by %.1f ms (worst) -> %s\n", median(measured),
              latencyWorst, latencyWorst - limitMs, latencyWorst <= latencyGoal ? "within the goal" : "OVER THE GOAL");
  if (!allAnswered) std::printf("  WARNING: not every answering node had a time, or a silent one had one\n");
  engine.stop();
  pool.join();
  return worst <= goalMs && !silentAnswered && latencyWorst <= latencyGoal && allAnswered ? 0 : 1;
}
