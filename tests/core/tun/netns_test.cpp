// TUN mode for real: the kernel's own TCP connects into a subnet routed to a TUN device, the
// bridge carries each connection through lwIP to a SOCKS5 port, and the SOCKS5 stand-in takes
// it to a loopback server. Everything lives in a network namespace of this test process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "core/tun/fd_device.h"
#include "core/tun/packet_bridge.h"
#include "lib/net/loop.h"
#include "tests/core/tun/netns.h"
#include "tests/support/socks5_standin.h"

using namespace std::chrono_literals;
using testsupport::Socks5Standin;

namespace {

constexpr const char* kSubnet = "198.18.0.0/15";

class TunNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    namespaceError_ = tuntest::enterOwnNetworkNamespace();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and a TUN device of its own)";
    ASSERT_FALSE(namespaceError_) << namespaceError_.message();
    loop_ = std::make_unique<net::NetLoop>();
    makeDevice(true);
  }

  void TearDown() override {
    if (bridge_) stopBridge();
    if (socks_) socks_->stop();
    if (dev_) ::close(dev_->fd);
    loop_.reset();
  }

  void makeDevice(bool offloads) {
    if (dev_) ::close(dev_->fd);
    auto dev = tuntest::tunWithRoute(kSubnet, offloads);
    ASSERT_TRUE(dev.ok()) << dev.error().message();
    dev_ = *dev;
  }

  void startBridge(const std::string& socksAddr, tunstack::StackLimits limits = {}) {
    core::BridgeOptions opts;
    opts.relay.socksAddr = socksAddr;
    opts.limits = limits;
    loop_->runSync([&] {
      auto device = std::make_shared<core::FdPacketDevice>(loop_->executor(), *dev_);
      auto b = core::PacketBridge::start(loop_->executor(), device, opts);
      ASSERT_TRUE(b.ok()) << b.error().message();
      bridge_ = *b;
    });
    dev_.reset();  // the device owns it now
  }

  void stopBridge() {
    net::runBlocking(loop_->executor(), bridge_->stop());
    loop_->runSync([&] { bridge_.reset(); });
  }

  template <class T>
  T onLoop(std::function<T()> fn) {
    T out{};
    loop_->runSync([&] { out = fn(); });
    return out;
  }

  static inline base::Error namespaceError_;
  std::optional<platform::TunDevice> dev_;  // until the bridge owns it
  std::unique_ptr<net::NetLoop> loop_;
  std::shared_ptr<core::PacketBridge> bridge_;
  std::shared_ptr<Socks5Standin> socks_;
};

// A loopback server: for each of `count` connections it sends `down` bytes of stream 2 and
// reads stream 1 until the end of data.
struct StreamServer {
  struct Conn {
    tuntest::Received got;
    bool sentAll = false;
    int sendErrno = 0;
  };
  int listenFd = -1;
  uint16_t port = 0;
  std::thread thread;
  std::vector<Conn> conns;

  void start(uint64_t down, int count = 1) {
    listenFd = tuntest::listenLoopback(&port);
    ASSERT_GE(listenFd, 0);
    conns.resize(count);
    thread = std::thread([this, down, count] {
      std::vector<std::thread> served;
      for (int i = 0; i < count; i++) {
        int c = ::accept(listenFd, nullptr, nullptr);
        if (c < 0) break;
        served.emplace_back([c, down, &conn = conns[i]] {
          std::thread writer([c, down, &conn] {
            conn.sentAll = tuntest::sendStream(c, down, 2);
            if (!conn.sentAll) conn.sendErrno = errno;
            ::shutdown(c, SHUT_WR);
          });
          conn.got = tuntest::receiveStream(c, 1);
          writer.join();
          ::close(c);
        });
      }
      for (auto& t : served) t.join();
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  void join() {
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }
  ~StreamServer() { join(); }
};

// With the kernel's offloads the device hands over and takes back large TCP segments (a packet
// count far below one per 1,360 bytes shows it); without them, one packet of the MTU at a time.
// Either way every byte arrives, in order.
TEST_F(TunNamespace, CarriesMebibytesBothWaysThroughTheSocksPort) {
  constexpr uint64_t kUp = 4u << 20, kDown = 3u << 20;
  constexpr uint64_t kUpPackets = kUp / 1360, kDownPackets = kDown / 1360;
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "with offloads" : "without offloads");
    makeDevice(offloads);
    StreamServer server;
    server.start(kDown);
    socks_ = Socks5Standin::start(loop_->executor(), Socks5Standin::Mode::Redirect, server.addr());
    ASSERT_TRUE(socks_);
    startBridge(socks_->addr());

    int fd = tuntest::connectTcp("198.18.0.80", 8443);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool sentAll = false;
    std::thread writer([&] {
      sentAll = tuntest::sendStream(fd, kUp, 1);
      ::shutdown(fd, SHUT_WR);
    });
    auto down = tuntest::receiveStream(fd, 2);
    writer.join();
    ::close(fd);
    server.join();

    EXPECT_TRUE(sentAll);
    EXPECT_EQ(down.endErrno, 0) << std::strerror(down.endErrno);
    EXPECT_EQ(down.bytes, kDown);
    EXPECT_EQ(down.wrong, 0u);
    EXPECT_TRUE(server.conns[0].sentAll);
    EXPECT_EQ(server.conns[0].got.bytes, kUp);
    EXPECT_EQ(server.conns[0].got.wrong, 0u);
    EXPECT_EQ(socks_->destinations(), std::vector<std::string>{"198.18.0.80:8443"});
    auto counters = onLoop<tunstack::StackCounters>([&] { return bridge_->counters(); });
    if (offloads) {
      EXPECT_LT(counters.packetsIn, kUpPackets / 2);
      EXPECT_LT(counters.packetsOut, kDownPackets / 2);
    } else {
      EXPECT_GT(counters.packetsIn, kUpPackets);
      EXPECT_GT(counters.packetsOut, kDownPackets);
    }
    stopBridge();
    socks_->stop();
    socks_.reset();
  }
}

TEST_F(TunNamespace, ASocksPortThatRefusesEndsTheConnectionCleanly) {
  struct Case {
    const char* name;
    std::optional<Socks5Standin::Mode> mode;  // none: nobody listens on the port
  } cases[] = {{"refused request", Socks5Standin::Mode::Refuse},
               {"method not accepted", Socks5Standin::Mode::BadMethod},
               {"port closed", std::nullopt}};
  // A bridge (and its device) per case: each case has its own SOCKS port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string addr = "127.0.0.1:9";  // discard port: nothing listens in this namespace
    std::shared_ptr<Socks5Standin> s;
    if (c.mode) {
      s = Socks5Standin::start(loop_->executor(), *c.mode);
      ASSERT_TRUE(s);
      addr = s->addr();
    }
    if (!bridge_) {
      startBridge(addr);
    } else {
      stopBridge();
      makeDevice(true);
      startBridge(addr);
    }
    int fd = tuntest::connectTcp("198.18.1.25", 25);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    int err = n < 0 ? errno : 0;
    EXPECT_EQ(n, 0) << "expected an orderly end, got " << std::strerror(err);
    ::close(fd);
    if (s) {
      EXPECT_EQ(s->accepted(), 1u);
      s->stop();
    }
  }
}

TEST_F(TunNamespace, BoundsConnectionAttemptsInFlight) {
  constexpr size_t kLimit = 4096;
  // Room for the applications' sockets, the bridge's SOCKS connections and the stand-in's.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 3 * kLimit + 200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 3 * kLimit + 200);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 3 * kLimit + 200) << "not enough file descriptors";
  socks_ = Socks5Standin::start(loop_->executor(), Socks5Standin::Mode::Hold);
  ASSERT_TRUE(socks_);
  startBridge(socks_->addr());

  // 4096 connections whose SOCKS handshake never finishes, opened in waves the device's queue
  // can take.
  std::vector<int> fds;
  for (size_t i = 0; i < kLimit; i++) {
    int fd = tuntest::connectTcp("198.18.2." + std::to_string(1 + i % 250), static_cast<uint16_t>(10000 + i));
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  ASSERT_TRUE(socks_->waitAccepted(kLimit, 120s));
  EXPECT_EQ(onLoop<size_t>([&] { return bridge_->attemptsInFlight(); }), kLimit);

  // The 4097th: its SYN is held back while the limit is reached...
  std::thread extra([&] {
    int fd = tuntest::connectTcp("198.18.3.1", 4097);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) fds.push_back(fd);
  });
  bool deferred = false;
  for (int i = 0; i < 3000 && !deferred; i++) {
    deferred = onLoop<uint64_t>([&] { return bridge_->counters().synsDeferred; }) > 0;
    if (!deferred) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(deferred);
  EXPECT_EQ(socks_->accepted(), kLimit);
  // ...and goes through once an attempt ends (the kernel sends the SYN again).
  ASSERT_TRUE(socks_->releaseOne());
  extra.join();
  EXPECT_TRUE(socks_->waitAccepted(kLimit + 1, 60s));
  EXPECT_LE(onLoop<size_t>([&] { return bridge_->attemptsInFlight(); }), kLimit);

  // Stopping the bridge ends all of them.
  stopBridge();
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  size_t ended = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    std::vector<pollfd> still;
    for (const auto& p : waiting) {
      if (p.revents == 0) {
        still.push_back({p.fd, POLLIN, 0});
        continue;
      }
      char b;
      if (::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) ended++;
    }
    waiting = std::move(still);
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(ended, kLimit + 1);
}

TEST_F(TunNamespace, StoppingMidTransferClosesEveryConnection) {
  constexpr int kConns = 3;
  StreamServer server;
  server.start(1ull << 40, kConns);  // streams until it is cut off
  socks_ = Socks5Standin::start(loop_->executor(), Socks5Standin::Mode::Redirect, server.addr());
  ASSERT_TRUE(socks_);
  startBridge(socks_->addr());
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    int fd = tuntest::connectTcp("198.18.4." + std::to_string(i + 1), 443);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    auto some = tuntest::receiveStream(fd, 2, 256u << 10);
    EXPECT_EQ(some.bytes, 256u << 10);
    EXPECT_EQ(some.wrong, 0u);
  }

  stopBridge();
  for (int fd : fds) {
    auto rest = tuntest::receiveStream(fd, 2, UINT64_MAX, 256u << 10);
    // Ended by the stop (a reset or an end of data), not by the hang guard.
    EXPECT_TRUE(rest.endErrno == 0 || rest.endErrno == ECONNRESET) << std::strerror(rest.endErrno);
    EXPECT_EQ(rest.wrong, 0u);
    ::close(fd);
  }
  // The servers' side was closed too: their sending stopped with an error, not the guard.
  server.join();
  for (const auto& c : server.conns) {
    EXPECT_FALSE(c.sentAll);
    EXPECT_TRUE(c.sendErrno == EPIPE || c.sendErrno == ECONNRESET) << std::strerror(c.sendErrno);
  }
}

}  // namespace
