// TUN mode following a change of physical network, as root, in-process. The test process lives
// in a network namespace of its own with two stand-in uplinks: veth pairs whose far ends are in
// two more namespaces (child processes made with `unshare --net`), each far end a gateway. TUN
// mode runs over a private /etc, so this machine's routes and resolver file are never touched.
// The default route and the address move from uplink 1 to uplink 2, as when the Wi-Fi changes:
// the node's host route must follow, and a direct connection made afterwards must leave through
// uplink 2 and reach a server behind its gateway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/config/config_store.h"
#include "core/engine/exchanger.h"
#include "core/tunmode/tun_mode.h"
#include "lib/base/log.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// The client's log lines while it lives (the logger's sink is put back after).
class LogLines {
 public:
  LogLines() {
    base::stdlog().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::stdlog().setSink({}); }
  // How many lines hold `text`.
  int count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Whether a line holding `text` comes within 15 s.
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr const char* kNode = "203.0.113.7";     // the node: a literal address, so it gets a host route
constexpr const char* kServer = "203.0.113.80";  // behind uplink 2's gateway only

std::string ipOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Process p(argv);
  p.wait(10s);
  return p.output();
}

// A child process in a network namespace of its own: the far side of one uplink.
struct FarSide {
  std::unique_ptr<testsupport::Process> proc;
  std::string ns() const { return "/proc/" + std::to_string(proc->pid()) + "/ns/net"; }
  base::Error ip(std::vector<std::string> args) const {
    std::vector<std::string> argv{"nsenter", "--net=" + ns(), "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv);
    auto st = p.wait(10s);
    if (!st || *st != 0) return base::errorf("far side ip: %s", p.output());
    return {};
  }
};

// Wires uplink `name` (this namespace) to a new far side whose address `gw`/24 is the gateway.
base::Result<FarSide> makeUplink(const std::string& name, const std::string& gw) {
  // The shell says "ready" from inside its new namespace, then becomes the sleeper.
  FarSide far{std::make_unique<testsupport::Process>(
      std::vector<std::string>{"unshare", "--net", "--", "sh", "-c", "echo ready >&2; exec sleep 600"})};
  if (!far.proc->waitForOutput("ready", 20s)) return base::errorf("far side did not start: %s", far.proc->output());
  std::string peer = name + "far";
  if (auto err = testsupport::runIp(
          {"link", "add", name, "type", "veth", "peer", "name", peer, "netns", std::to_string(far.proc->pid())}))
    return err;
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"}, {"addr", "add", gw + "/24", "dev", peer}, {"link", "set", peer, "up"}}) {
    if (auto err = far.ip(args)) return err;
  }
  if (auto err = testsupport::runIp({"link", "set", name, "up"})) return err;
  return far;
}

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

base::Error writeSetting(const char* path, const char* value) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
  if (fd >= 0) ::close(fd);
  return ok ? base::Error{} : base::errorf("write %s: %s", path, std::strerror(errno));
}

class TunNetworkChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // Entered before any thread starts, so the loop's and the watcher's threads share both.
    setup_ = testsupport::enterOwnNetworkNamespace();
    if (!setup_) setup_ = testsupport::enterPrivateEtc(scratch_.path().string());
    // Replies from the server come in on uplink 2 from an address that the half-space routes
    // send into the tunnel: a strict reverse-path filter (inherited from the machine) would drop
    // them. Only this namespace's setting changes.
    for (const char* f : {"/proc/sys/net/ipv4/conf/all/rp_filter", "/proc/sys/net/ipv4/conf/default/rp_filter"}) {
      if (!setup_) setup_ = writeSetting(f, "0");
    }
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a TUN device";
    ASSERT_FALSE(setup_) << setup_.message();
  }
  static inline testsupport::TempDir scratch_;
  static inline base::Error setup_;
};

// A server on the far side of uplink 2: the listening socket is made inside that namespace.
int listenIn(const FarSide& far, const char* ip, uint16_t* port) {
  int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open(far.ns().c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      fd = -1;
    }
    *port = ntohs(sa.sin_port);
    if (::setns(here, CLONE_NEWNET) != 0) std::abort();  // the test must never stay over there
  }
  if (here >= 0) ::close(here);
  if (there >= 0) ::close(there);
  return fd;
}

}  // namespace

TEST_F(TunNetworkChange, RoutesAndDirectSocketsFollowTheNewUplink) {
  auto far1 = makeUplink("up1", "192.0.2.1");
  ASSERT_TRUE(far1) << far1.error().message();
  auto far2 = makeUplink("up2", "198.51.100.1");
  ASSERT_TRUE(far2) << far2.error().message();
  // The server is reachable only through uplink 2's gateway, never on-link.
  ASSERT_FALSE(far2->ip({"addr", "add", std::string(kServer) + "/32", "dev", "lo"}));
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "192.0.2.2/24", "dev", "up1"},
                                                         {"route", "add", "default", "via", "192.0.2.1", "dev", "up1"}})
    ASSERT_FALSE(testsupport::runIp(args));

  LogLines log;
  net::NetLoop loop;
  boost::asio::thread_pool pool(1);
  core::Config initial;
  initial.SocksAddr = "127.0.0.1:1";  // nothing listens: captured connections have nowhere to go
  initial.DirectNode.Address = kNode;
  core::Exchanger ex(initial, loop, pool);
  std::mutex mu;
  std::condition_variable pushed;
  std::string bindIP;
  core::ConfigStore store(scratch_.file("config.json"), initial, [&](const core::Config& c) {
    ex.updateConfig(c);
    std::lock_guard lock(mu);
    bindIP = c.LocalBindIP;
    pushed.notify_all();
  });
  auto waitBindIP = [&](const std::string& want) {
    std::unique_lock lock(mu);
    return pushed.wait_for(lock, 30s, [&] { return bindIP == want; });
  };

  const size_t threadsBefore = entries("/proc/self/task"), filesBefore = entries("/proc/self/fd");
  {
    core::RecoveryJournal journal(scratch_.file("network-restore.json"));
    core::TunMode tun(store, loop, journal);
    tun.start();
    ASSERT_TRUE(waitBindIP("192.0.2.2"));
    ASSERT_NE(ipOut({"-4", "route", "show"}).find("0.0.0.0/1 dev dvtun"), std::string::npos) << ipOut({"route"});
    EXPECT_NE(ipOut({"-4", "route", "show", kNode}).find("via 192.0.2.1 dev up1"), std::string::npos)
        << ipOut({"-4", "route", "show"});

    // The Wi-Fi changes: uplink 1 loses its address (and with it its default route), uplink 2
    // gets one and the default route.
    for (auto args :
         std::vector<std::vector<std::string>>{{"addr", "del", "192.0.2.2/24", "dev", "up1"},
                                               {"addr", "add", "198.51.100.2/24", "dev", "up2"},
                                               {"route", "add", "default", "via", "198.51.100.1", "dev", "up2"}})
      ASSERT_FALSE(testsupport::runIp(args));
    ASSERT_TRUE(waitBindIP("198.51.100.2")) << "LocalBindIP is still " << bindIP;

    std::string nodeRoute = ipOut({"-4", "route", "show", kNode});
    EXPECT_NE(nodeRoute.find("via 198.51.100.1 dev up2"), std::string::npos) << ipOut({"-4", "route", "show"});
    EXPECT_EQ(log.count("tun: network changed: 192.0.2.2 on up1 via 192.0.2.1 -> 198.51.100.2 on up2 via 198.51.100.1"),
              1);

    // A direct connection made now leaves through uplink 2 and reaches the server behind its
    // gateway; the half-space routes would take it into the tunnel otherwise.
    uint16_t port = 0;
    int lfd = listenIn(*far2, kServer, &port);
    ASSERT_GE(lfd, 0);
    std::string seenPeer;
    std::thread server([&] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      seenPeer = text;
      char buf[16];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      ::close(c);
    });
    std::string target = std::string(kServer) + ":" + std::to_string(port);
    auto conn = net::runBlocking(loop.executor(), ex.dialPlain(target));
    if (!conn) {
      ::shutdown(lfd, SHUT_RDWR);  // lets the server thread go
      server.join();
      ::close(lfd);
      FAIL() << conn.error().message();
    }
    auto tcp = std::dynamic_pointer_cast<net::TcpStream>(*conn);
    char dev[IF_NAMESIZE] = {};
    socklen_t devLen = sizeof dev;
    EXPECT_TRUE(tcp && ::getsockopt(tcp->socket().native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &devLen) == 0);
    EXPECT_STREQ(dev, "up2");
    std::string hello = "hello";
    net::StreamPtr stream = *conn;
    auto echoed = net::runBlocking(loop.executor(), [](net::StreamPtr s, std::string msg) -> net::Task<std::string> {
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
      auto w = co_await s->write(out);
      if (w.err) co_return "write: " + w.err.message();
      std::array<uint8_t, 16> buf{};
      auto r = co_await s->read(buf);
      s->close();
      if (r.err) co_return "read: " + r.err.message();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n);
    }(stream, hello));
    server.join();
    ::close(lfd);
    EXPECT_EQ(echoed, "hello");
    EXPECT_EQ(seenPeer, "198.51.100.2");
  }
  // TUN mode has stopped: no watcher thread, netlink socket or device is left; the moved host
  // route went with it, the new default route stayed.
  EXPECT_EQ(entries("/proc/self/task"), threadsBefore);
  EXPECT_EQ(entries("/proc/self/fd"), filesBefore);
  std::string after = ipOut({"-4", "route", "show"});
  EXPECT_EQ(after.find(kNode), std::string::npos) << after;
  EXPECT_EQ(after.find("0.0.0.0/1"), std::string::npos) << after;
  EXPECT_NE(after.find("default via 198.51.100.1 dev up2"), std::string::npos) << after;
  EXPECT_TRUE(waitBindIP(""));
  ex.stop();
  pool.join();
}

// LocalBindIP ties the engine's direct and node sockets to the physical interface. It is set only
// while the tunnel's routes are in place: a switch to smart mode (the runner kept, its routes
// off), a change of network while they are off, a failed start and a stop all leave it empty, and
// a start finds the address the network has then.
TEST_F(TunNetworkChange, SocketsAreTiedOnlyWhileTheRoutesAreOn) {
  auto far = makeUplink("wl1", "100.64.0.1");
  ASSERT_TRUE(far) << far.error().message();
  for (auto args :
       std::vector<std::vector<std::string>>{{"addr", "add", "100.64.0.2/24", "dev", "wl1"},
                                             {"route", "replace", "default", "via", "100.64.0.1", "dev", "wl1"}})
    ASSERT_FALSE(testsupport::runIp(args));

  LogLines log;

  net::NetLoop loop;
  boost::asio::thread_pool pool(1);
  core::Config initial;
  initial.SocksAddr = "127.0.0.1:1";
  core::Exchanger ex(initial, loop, pool);
  std::mutex mu;
  std::string bindIP = "(never pushed)";
  core::ConfigStore store(scratch_.file("config-bind.json"), initial, [&](const core::Config& c) {
    ex.updateConfig(c);
    std::lock_guard lock(mu);
    bindIP = c.LocalBindIP;
  });
  auto currentBindIP = [&] {
    std::lock_guard lock(mu);
    return bindIP;
  };
  auto routesOn = [] { return ipOut({"-4", "route", "show"}).find("0.0.0.0/1 dev dvtun") != std::string::npos; };
  {
    core::RecoveryJournal journal(scratch_.file("network-restore-bind.json"));
    core::TunMode tun(store, loop, journal);
    tun.start();
    EXPECT_TRUE(routesOn());
    EXPECT_EQ(currentBindIP(), "100.64.0.2");

    tun.deactivate();
    EXPECT_FALSE(routesOn());
    EXPECT_EQ(currentBindIP(), "");

    // Another address while the routes are off: the watcher notes it and ties nothing.
    for (auto args :
         std::vector<std::vector<std::string>>{{"addr", "del", "100.64.0.2/24", "dev", "wl1"},
                                               {"addr", "add", "100.64.0.3/24", "dev", "wl1"},
                                               {"route", "replace", "default", "via", "100.64.0.1", "dev", "wl1"}})
      ASSERT_FALSE(testsupport::runIp(args));
    EXPECT_TRUE(log.waitFor("tun: network changed: 100.64.0.2 on wl1 via 100.64.0.1 -> 100.64.0.3 on wl1 via 100.64.0.1"));
    EXPECT_EQ(currentBindIP(), "");

    tun.start();  // the kept runner again, tied to the address there is now
    EXPECT_TRUE(routesOn());
    EXPECT_EQ(currentBindIP(), "100.64.0.3");
    tun.stop();
    EXPECT_EQ(currentBindIP(), "");

    // Someone else holds 128.0.0.0/1: the routes cannot go on, the start fails.
    ASSERT_FALSE(testsupport::runIp({"route", "add", "128.0.0.0/1", "via", "100.64.0.1", "dev", "wl1"}));
    tun.start();
    EXPECT_TRUE(log.waitFor("tun: configure adapter routes: "));
    EXPECT_FALSE(routesOn());
    EXPECT_EQ(currentBindIP(), "");
    EXPECT_FALSE(testsupport::runIp({"route", "del", "128.0.0.0/1", "via", "100.64.0.1", "dev", "wl1"}));
  }
  ex.stop();
  pool.join();
}
