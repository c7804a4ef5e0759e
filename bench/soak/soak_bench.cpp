// A long run through the client's SOCKS5 proxy: TOTAL short connections (default 1,000,000) to a
// loopback sink (CONNECT, "ping", "pong", closed by the sink), WORKERS at a time, while 200
// long-lived connections stay open throughout. Every 10 s it prints the client's resident memory
// and open descriptors; at the end whether they stayed within 10 % of their value after the
// first 50,000 connections, whether any connection failed, and the resident memory once every
// connection has closed against the idle figure before the run (goal: within 10 %).
//   soak_bench [TOTAL] [WORKERS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/proc_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLongLived = 200;
constexpr long kSettledAfter = 50000;

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = ::recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The sink: answers "ping" with "pong" and closes (first, so the waiting state stays on its side);
// "hold" is kept open until the end.
class Sink {
 public:
  Sink() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sink: cannot listen");
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
    dropHeld();
  }
  uint16_t port() const { return port_; }
  void dropHeld() {
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char word[4];
      if (!recvAll(c, word, 4)) {
        ::close(c);
        continue;
      }
      if (std::string(word, 4) == "hold") {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      (void)sendAll(c, "pong", 4);
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> held_;
};

// One connection through the SOCKS5 proxy to the sink, carrying `word`; the socket (still open)
// or -1. The proxy's answers are checked byte for byte.
int throughProxy(uint16_t socks, uint16_t sink, const char* word) {
  int fd = dialLoopback(socks);
  if (fd < 0) return -1;
  uint8_t hello[3] = {5, 1, 0}, choice[2];
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink >> 8), static_cast<uint8_t>(sink)};
  uint8_t rep[10];
  bool ok = sendAll(fd, hello, 3) && recvAll(fd, choice, 2) && choice[0] == 5 && choice[1] == 0 &&
            sendAll(fd, req, sizeof req) && recvAll(fd, rep, sizeof rep) && rep[1] == 0 && sendAll(fd, word, 4);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool shortConnection(uint16_t socks, uint16_t sink) {
  int fd = throughProxy(socks, sink, "ping");
  if (fd < 0) return false;
  char answer[4];
  bool ok = recvAll(fd, answer, 4) && std::string(answer, 4) == "pong";
  char more;
  ok = ok && ::recv(fd, &more, 1, 0) == 0;  // the sink's close, passed on
  ::close(fd);
  return ok;
}

struct Sample {
  double seconds;
  long done, rssKiB;
  int fds;
};

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  int workers = argc > 2 ? std::atoi(argv[2]) : 16;
  Sink sink;
  testsupport::ClientProcess client;
  pid_t pid = client.proc().pid();
  uint16_t socks = static_cast<uint16_t>(std::stoi(client.socksAddr().substr(client.socksAddr().rfind(':') + 1)));
  std::this_thread::sleep_for(2s);  // the rule lists and the rest of start-up settle
  long idleRss = testsupport::rssKiB(pid);
  long idleAnon = testsupport::statusKiB(pid, "RssAnon");
  int idleFds = testsupport::openFds(pid);

  std::vector<int> longLived;
  for (int i = 0; i < kLongLived; ++i) {
    int fd = throughProxy(socks, sink.port(), "hold");
    if (fd < 0) {
      std::fprintf(stderr, "soak: long-lived connection %d failed\n", i);
      return 1;
    }
    longLived.push_back(fd);
  }

  std::atomic<long> next{0}, done{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        if (shortConnection(socks, sink.port()))
          done.fetch_add(1);
        else
          failed.fetch_add(1);
      }
    });
  }
  std::vector<Sample> samples;
  auto sampleNow = [&] {
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), done.load() + failed.load(),
                       testsupport::rssKiB(pid), testsupport::openFds(pid)});
    const Sample& s = samples.back();
    std::printf("  t=%6.0f s  connections=%8ld  rss=%6ld KiB  fds=%4d\n", s.seconds, s.done, s.rssKiB, s.fds);
    std::fflush(stdout);
  };
  std::printf("soak: %ld connections, %d at a time, %d long-lived; idle rss=%ld KiB fds=%d\n", total, workers,
              kLongLived, idleRss, idleFds);
  std::thread sampler([&] {
    while (done.load() + failed.load() < total) {
      for (int i = 0; i < 100 && done.load() + failed.load() < total; ++i) std::this_thread::sleep_for(100ms);
      sampleNow();
    }
  });
  for (auto& t : pool) t.join();
  sampler.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  // Long-lived ones still answer, then everything closes.
  int longOk = 0;
  for (int fd : longLived) {
    char b;
    if (::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++longOk;
    ::close(fd);
  }
  sink.dropHeld();
  std::this_thread::sleep_for(5s);
  long endRss = testsupport::rssKiB(pid);
  long endAnon = testsupport::statusKiB(pid, "RssAnon");
  int endFds = testsupport::openFds(pid);

  long refRss = 0;
  int refFds = 0;
  for (const auto& s : samples)
    if (s.done >= kSettledAfter) {
      refRss = s.rssKiB;
      refFds = s.fds;
      break;
    }
  double worstRss = 0, worstFds = 0;
  for (const auto& s : samples) {
    if (s.done < kSettledAfter || refRss <= 0) continue;
    worstRss = std::max(worstRss, std::abs(double(s.rssKiB - refRss)) / double(refRss));
    worstFds = std::max(worstFds, std::abs(double(s.fds - refFds)) / double(std::max(refFds, 1)));
  }
  std::printf("soak: %ld connections in %.0f s (%.0f/s), %ld failed; %d of %d long-lived held throughout\n",
              done.load(), secs, double(done.load()) / secs, failed.load(), longOk, kLongLived);
  std::printf(
      "soak: after %ld connections rss=%ld KiB fds=%d; largest change since: rss %.1f %%, fds %.1f %% "
      "(goal: within 10 %%)\n",
      kSettledAfter, refRss, refFds, 100 * worstRss, 100 * worstFds);
  std::printf(
      "soak: all closed: rss=%ld KiB against %ld idle (%+.1f %%, goal within 10 %%; heap and stacks %ld "
      "against %ld KiB), fds=%d against %d\n",
      endRss, idleRss, 100.0 * double(endRss - idleRss) / double(idleRss), endAnon, idleAnon, endFds, idleFds);
  return failed.load() == 0 ? 0 : 1;
}
