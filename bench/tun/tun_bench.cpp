// TUN mode measured in two network namespaces, as root. The benchmark lives in a namespace of its
// own (the inside) whose way out is a veth link to an outside namespace; a traffic server and
// dnsmasq run there on LAN addresses beyond the gateway, so the client carries captured traffic
// the direct way (tunnel, user-space TCP, its SOCKS port, a socket on the physical interface).
// Figures are printed side by side with the same work done over the link without the tunnel:
//   - one TCP stream, both ways (median of TUN_RUNS transfers, default 3): throughput through the
//     tunnel, directly over the link as it is, and directly over the link made to carry one
//     1400-byte packet at a time (the tunnel's MTU, segmentation and receive offloads off: the
//     per-packet limit the tunnel is measured against; goal >= 0.5x of it), and the client's CPU
//     seconds per GiB carried (goal <= 2.5 s);
//   - 1,000 concurrent captured connections: set-up rate, client memory per idle connection
//     (goal: <= 64 KiB), descriptors once they have closed (goal: back to the start);
//   - DNS through 10.111.222.53: cached answers per second (goal: >= 20,000 q/s), and upstream
//     queries per uncached query (goal: 1, each one TCP exchange).
// TUN_BENCH_BASE=/path/to/dorvinet measures an older build's tunnel in the same run, beside this one.
//   tun_bench [MIB]      (each transfer's size, default 256)
//   tun_bench --serve    (the traffic server, started by the benchmark in the outside)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/outside_network.h"
#include "tests/support/ports.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kServerIP = "10.77.0.80";
const std::string kDnsIP = "10.77.0.53";
const std::string kTunDnsIP = "10.111.222.53";
constexpr uint16_t kServerPort = 9000;
constexpr int kIdleConns = 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the traffic server (outside) ----
// Each connection starts with one command byte: 'D' and 8 bytes of count: the server sends that
// many bytes and closes; 'U' and 8 bytes of count: it reads that many and answers the count it
// got (the client proxy closes both directions once one ends, so the end of data cannot be the
// signal); 'H': it answers
// one byte and holds the connection until the peer closes it.

bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void serveOne(int fd) {
  char cmd = 0;
  if (!readAll(fd, &cmd, 1)) return (void)::close(fd);
  std::vector<char> buf(256 * 1024, 'x');
  if (cmd == 'D') {
    uint64_t n = 0;
    if (readAll(fd, &n, 8)) {
      while (n > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (!writeAll(fd, buf.data(), chunk)) break;
        n -= chunk;
      }
    }
  } else if (cmd == 'U') {
    uint64_t n = 0, got = 0;
    if (readAll(fd, &n, 8)) {
      for (ssize_t r; got < n && (r = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), n - got), 0)) > 0;)
        got += static_cast<uint64_t>(r);
      writeAll(fd, &got, 8);
    }
  }
  ::close(fd);
}

int serve() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("serve: listen");
    return 1;
  }
  std::mutex mu;
  std::vector<int> held;  // 'H' connections, watched by one thread until their peers close them
  std::thread([&] {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mu);
        for (int fd : held) fds.push_back({fd, POLLIN, 0});
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      ::poll(fds.data(), fds.size(), 100);
      std::lock_guard lock(mu);
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        ::close(p.fd);
        held.erase(std::remove(held.begin(), held.end(), p.fd), held.end());
      }
    }
  }).detach();
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    char cmd = 0;
    if (::recv(fd, &cmd, 1, MSG_PEEK) == 1 && cmd == 'H') {
      ::recv(fd, &cmd, 1, 0);
      writeAll(fd, "k", 1);
      std::lock_guard lock(mu);
      held.push_back(fd);
    } else {
      std::thread(serveOne, fd).detach();
    }
  }
}

// ---- the inside ----

int connectTo(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MiB/s of one stream from the server to us, or 0 when it failed or came short.
double download(uint64_t bytes) {
  int fd = connectTo(kServerIP, kServerPort);
  if (fd < 0) return 0;
  auto start = Clock::now();
  char cmd[9] = {'D'};
  std::memcpy(cmd + 1, &bytes, 8);
  uint64_t got = 0;
  if (writeAll(fd, cmd, 9)) {
    std::vector<char> buf(256 * 1024);
    for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<uint64_t>(r);
  }
  double secs = seconds(Clock::now() - start);
  ::close(fd);
  return got == bytes ? static_cast<double>(bytes) / (1 << 20) / secs : 0;
}

// MiB/s of one stream from us to the server (until the server confirms the total).
double upload(uint64_t bytes) {
  int fd = connectTo(kServerIP, kServerPort);
  if (fd < 0) return 0;
  auto start = Clock::now();
  std::vector<char> buf(256 * 1024, 'u');
  char cmd[9] = {'U'};
  std::memcpy(cmd + 1, &bytes, 8);
  bool ok = writeAll(fd, cmd, 9);
  for (uint64_t left = bytes; ok && left > 0;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ok = writeAll(fd, buf.data(), chunk);
    left -= chunk;
  }
  uint64_t confirmed = 0;
  ok = ok && readAll(fd, &confirmed, 8);
  double secs = seconds(Clock::now() - start);
  ::close(fd);
  return ok && confirmed == bytes ? static_cast<double>(bytes) / (1 << 20) / secs : 0;
}

// Opens `n` held connections one after another, each until the server's answer arrived (so the
// whole way is set up); the descriptors, and the connections per second.
std::vector<int> openHeld(int n, double* perSecond) {
  std::vector<int> fds;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(kServerIP, kServerPort);
    char ack = 0;
    if (fd < 0 || !writeAll(fd, "H", 1) || !readAll(fd, &ack, 1)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  *perSecond = static_cast<double>(fds.size()) / seconds(Clock::now() - start);
  return fds;
}

// ---- DNS ----

std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return q;
}

int udpTo(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A good answer: the query's ID, the response bit, RCODE 0, at least one answer record.
bool goodAnswer(const uint8_t* b, ssize_t n, uint16_t id) {
  return n >= 12 && b[0] == (id >> 8) && b[1] == (id & 0xff) && (b[2] & 0x80) && (b[3] & 0x0f) == 0 &&
         (b[6] << 8 | b[7]) > 0;
}

// One query on its own socket; true when a good answer came within 5 s.
bool askOnce(const std::string& name, uint16_t id) {
  int fd = udpTo(kTunDnsIP);
  auto q = dnsQuery(id, name);
  bool ok = false;
  if (::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[1500];
    if (::poll(&p, 1, 5000) == 1) ok = goodAnswer(buf, ::recv(fd, buf, sizeof buf, 0), id);
  }
  ::close(fd);
  return ok;
}

// Asks `name` again and again for `limit` from `sockets` sockets with `window` queries in
// flight on each; good answers per second. A query unanswered for 1 s is given up and replaced.
double hammer(const std::string& name, int sockets, int window, std::chrono::milliseconds limit, uint64_t* lost) {
  struct Flow {
    int fd;
    std::vector<std::pair<uint16_t, Clock::time_point>> inFlight;
  };
  std::vector<Flow> flows;
  uint16_t nextId = 1;
  auto send = [&](Flow& f) {
    uint16_t id = nextId++;
    auto q = dnsQuery(id, name);
    ::send(f.fd, q.data(), q.size(), 0);
    f.inFlight.emplace_back(id, Clock::now());
  };
  for (int i = 0; i < sockets; ++i) flows.push_back({udpTo(kTunDnsIP), {}});
  for (auto& f : flows)
    for (int j = 0; j < window; ++j) send(f);
  uint64_t good = 0;
  *lost = 0;
  auto start = Clock::now();
  std::vector<pollfd> pfds;
  for (auto& f : flows) pfds.push_back({f.fd, POLLIN, 0});
  uint8_t buf[1500];
  while (Clock::now() - start < limit) {
    ::poll(pfds.data(), pfds.size(), 100);
    for (size_t i = 0; i < flows.size(); ++i) {
      Flow& f = flows[i];
      for (ssize_t n; (n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        auto it = std::find_if(f.inFlight.begin(), f.inFlight.end(), [&](const auto& e) { return e.first == id; });
        if (it == f.inFlight.end()) continue;
        if (goodAnswer(buf, n, id)) ++good;
        f.inFlight.erase(it);
        send(f);
      }
      auto now = Clock::now();
      for (auto it = f.inFlight.begin(); it != f.inFlight.end();) {
        if (now - it->second > 1s) {
          it = f.inFlight.erase(it);
          ++*lost;
          send(f);
          break;  // `send` appended; restart the walk next round
        }
        ++it;
      }
    }
  }
  double secs = seconds(Clock::now() - start);
  for (auto& f : flows) ::close(f.fd);
  return static_cast<double>(good) / secs;
}

// Median MiB/s of `runs` transfers made by `once`; 0 when any of them failed.
double medianOf(int runs, double (*once)(uint64_t), uint64_t bytes) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    double r = once(bytes);
    if (r <= 0) return 0;
    rates.push_back(r);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// Both ends of the veth link at `mtu`, with TCP segmentation and generic segmentation/receive
// offloads on or off (a new veth has TSO and GSO on, GRO off).
void shapeLink(const testsupport::OutsideNetwork& outside, int mtu, bool offloads) {
  const auto& o = outside.options();
  const std::string on = offloads ? "on" : "off";
  auto inside = std::vector<std::string>{};
  auto run = [](const std::vector<std::string>& argv) {
    testsupport::Process p(argv);
    if (p.wait(10s) != 0) throw std::runtime_error("link shape: " + p.output());
  };
  for (const auto& [prefix, link] : {std::pair{inside, o.insideLink}, std::pair{outside.enter(), o.outsideLink}}) {
    auto ip = prefix, ethtool = prefix;
    ip.insert(ip.end(), {"ip", "link", "set", link, "mtu", std::to_string(mtu)});
    ethtool.insert(ethtool.end(), {"ethtool", "-K", link, "tso", on, "gso", on, "gro", "off"});
    run(ip);
    run(ethtool);
  }
}

std::unique_ptr<testsupport::ClientProcess> startTunnelClient(testsupport::TempDir& scratch, const std::string& program) {
  testsupport::ClientOptions co;
  co.runAs = testsupport::privateEtcPrefix(scratch.path().string());
  co.extraConfig = R"("dns_upstream":")" + kDnsIP + R"(:53")";
  co.program = program;
  auto client = std::make_unique<testsupport::ClientProcess>(co);
  client->post("/v1/set_mode", R"({"mode":"tun"})");
  if (!client->proc().waitForOutput("tun: system VPN mode active", 20s))
    throw std::runtime_error("TUN mode did not start: " + client->proc().output());
  return client;
}

struct TunnelFigures {
  double down = 0, up = 0, cpuPerGiB = 0;
};

TunnelFigures measureTunnel(pid_t pid, int runs, uint64_t bytes) {
  TunnelFigures f;
  double cpu0 = testsupport::cpuSeconds(pid);
  f.down = medianOf(runs, download, bytes);
  f.up = medianOf(runs, upload, bytes);
  f.cpuPerGiB = (testsupport::cpuSeconds(pid) - cpu0) / (2.0 * runs * static_cast<double>(bytes) / (1ull << 30));
  return f;
}

struct ConnFigures {
  size_t opened = 0;
  double rate = 0, kibPerConn = 0, closeSeconds = 0;
  int fdsBefore = 0, fdsOpen = 0, fdsAfter = 0;
};

// 1,000 held connections through the client's tunnel: set-up rate, memory per idle connection,
// descriptors before, while open, and once the client let them go after they were closed.
ConnFigures measureConns(pid_t pid) {
  ConnFigures f;
  std::this_thread::sleep_for(1s);
  long rss0 = testsupport::rssKiB(pid);
  f.fdsBefore = testsupport::openFds(pid);
  auto held = openHeld(kIdleConns, &f.rate);
  f.opened = held.size();
  std::this_thread::sleep_for(2s);
  long rss1 = testsupport::rssKiB(pid);
  f.fdsOpen = testsupport::openFds(pid);
  for (int fd : held) ::close(fd);
  auto closedAt = Clock::now();
  f.fdsAfter = testsupport::openFds(pid);
  while (f.fdsAfter > f.fdsBefore && Clock::now() - closedAt < 60s) {
    std::this_thread::sleep_for(100ms);
    f.fdsAfter = testsupport::openFds(pid);
  }
  f.closeSeconds = seconds(Clock::now() - closedAt);
  f.kibPerConn = held.empty() ? 0.0 : static_cast<double>(rss1 - rss0) / static_cast<double>(held.size());
  return f;
}

size_t countLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int run(uint64_t mib, int runs) {
  const uint64_t bytes = mib << 20;
  if (auto err = testsupport::enterOwnNetworkNamespace()) throw std::runtime_error(err.message());
  testsupport::OutsideNetwork::Options oo;
  oo.hostAddrs = {kServerIP, kDnsIP};
  auto outside = testsupport::OutsideNetwork::create(oo);
  if (!outside) throw std::runtime_error(outside.error().message());
  auto enter = (*outside)->enter();

  auto argv = enter;
  argv.insert(argv.end(), {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve"});
  testsupport::Process server(argv);
  if (!testsupport::waitForPort(kServerIP, kServerPort, 10s)) throw std::runtime_error("server: " + server.output());
  argv = enter;
  argv.insert(argv.end(), {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                           "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + kDnsIP,
                           "--port=53", "--address=/bench.test/" + kServerIP, "--log-queries", "--log-facility=-"});
  testsupport::Process dns(argv);
  if (!testsupport::waitForPort(kDnsIP, 53, 10s)) throw std::runtime_error("dnsmasq: " + dns.output());

  std::printf("TUN mode, two network namespaces, %llu MiB per transfer, median of %d\n",
              static_cast<unsigned long long>(mib), runs);
  // Over the link, before any tunnel exists: as it is, then one 1400-byte packet at a time.
  double directDown = medianOf(runs, download, bytes), directUp = medianOf(runs, upload, bytes);
  shapeLink(**outside, 1400, false);
  double plainDown = medianOf(runs, download, bytes), plainUp = medianOf(runs, upload, bytes);
  shapeLink(**outside, 1500, true);
  double directRate = 0;
  for (int fd : openHeld(kIdleConns, &directRate)) ::close(fd);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("one TCP stream (MiB/s)            download   upload   CPU s/GiB   down/link 1400   up/link 1400\n");
  std::printf("  link as it is                   %8.1f %8.1f\n", directDown, directUp);
  std::printf("  link at 1400, no offloads       %8.1f %8.1f\n", plainDown, plainUp);
  auto tunnelRow = [&](const char* label, const TunnelFigures& f) {
    std::printf("  %-31s %8.1f %8.1f   %9.2f   %13.2fx  %12.2fx\n", label, f.down, f.up, f.cpuPerGiB,
                ratio(f.down, plainDown), ratio(f.up, plainUp));
  };
  // An older build (TUN_BENCH_BASE=/path/to/dorvinet) first, so that this build's client is the one
  // left running for the rest.
  ConnFigures baseConns;
  if (const char* base = std::getenv("TUN_BENCH_BASE"); base && *base) {
    testsupport::TempDir baseScratch;
    auto baseClient = startTunnelClient(baseScratch, base);
    tunnelRow("tunnel, TUN_BENCH_BASE build", measureTunnel(baseClient->proc().pid(), runs, bytes));
    baseConns = measureConns(baseClient->proc().pid());
  }
  testsupport::TempDir scratch;
  auto clientPtr = startTunnelClient(scratch, "");
  auto& client = *clientPtr;
  const pid_t pid = client.proc().pid();
  tunnelRow("tunnel, this build", measureTunnel(pid, runs, bytes));
  std::printf("  goals: each tunnel ratio >= 0.5x the link at 1400 without offloads, CPU <= 2.5 s per GiB\n");

  auto conns = measureConns(pid);
  std::printf("%d concurrent connections, opened one at a time until the server answered\n", kIdleConns);
  std::printf("                                  opened   conn/s   KiB per idle conn   descriptors before/open/after "
              "(s after closing)\n");
  std::printf("  direct                                   %6.0f\n", directRate);
  auto connRow = [](const char* label, const ConnFigures& f) {
    std::printf("  %-31s %6zu   %6.0f   %17.1f   %d / %d / %d (%.1f s)\n", label, f.opened, f.rate, f.kibPerConn,
                f.fdsBefore, f.fdsOpen, f.fdsAfter, f.closeSeconds);
  };
  if (baseConns.opened > 0) connRow("tunnel, TUN_BENCH_BASE build", baseConns);
  connRow("tunnel, this build", conns);
  std::printf("  goals: <= 64 KiB per idle connection, descriptors back to where they were\n");

  // DNS: uncached names, one at a time, then one name over and over.
  constexpr int kUncached = 200;
  size_t upstream0 = countLines(dns.output(), "query[A]");
  auto t0 = Clock::now();
  int answered = 0;
  for (int i = 0; i < kUncached; ++i) answered += askOnce("u" + std::to_string(i) + ".bench.test", static_cast<uint16_t>(i + 1));
  double uncachedRate = kUncached / seconds(Clock::now() - t0);
  std::this_thread::sleep_for(200ms);
  size_t upstream1 = countLines(dns.output(), "query[A]");
  askOnce("cached.bench.test", 7);
  std::this_thread::sleep_for(200ms);
  size_t upstream2 = countLines(dns.output(), "query[A]");
  uint64_t lost = 0;
  double cachedRate = hammer("cached.bench.test", 8, 8, 3s, &lost);
  std::this_thread::sleep_for(200ms);
  size_t upstream3 = countLines(dns.output(), "query[A]");
  std::printf("DNS through %s (upstream dnsmasq over TCP)\n", kTunDnsIP.c_str());
  std::printf("  uncached: %d queries, %d answered, %zu reached the upstream (%.2f each), %.0f q/s one at a time\n",
              kUncached, answered, upstream1 - upstream0, static_cast<double>(upstream1 - upstream0) / kUncached,
              uncachedRate);
  std::printf("  cached: %.0f answers/s (8 sockets x 8 in flight, 3 s; %llu given up; %zu reached the upstream; "
              "goal >= 20000)\n",
              cachedRate, static_cast<unsigned long long>(lost), upstream3 - upstream2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  if (::geteuid() != 0) {
    std::printf("tun: skipped (needs root for network namespaces and a TUN device)\n");
    return 0;
  }
  try {
    const char* runs = std::getenv("TUN_RUNS");
    return run(argc > 1 ? std::stoull(argv[1]) : 256, runs ? std::max(1, std::atoi(runs)) : 3);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tun_bench: %s\n", e.what());
    return 1;
  }
}
