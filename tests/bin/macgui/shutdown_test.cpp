// Shutting down while the proxies carry data: a signal or /v1/quit with fifty SOCKS5
// connections in mid-transfer ends the process cleanly (in the sanitizer build, also without
// touching anything already destroyed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/client_process.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;

namespace {

// Writes without end to every connection it accepts, until the connection fails.
net::Task<> flood(std::shared_ptr<net::TcpStream> conn) {
  std::vector<uint8_t> chunk(32 * 1024, 'x');
  while (!(co_await conn->write(chunk)).err) {
  }
  conn->close();
}

net::Task<> acceptAll(std::shared_ptr<net::tcp::acceptor> ln) {
  for (;;) {
    auto [ec, sock] = co_await ln->async_accept(net::useTuple);
    if (ec) co_return;
    net::asio::co_spawn(ln->get_executor(), flood(std::make_shared<net::TcpStream>(std::move(sock))),
                        net::asio::detached);
  }
}

class FloodServer {
 public:
  FloodServer() {
    loop_.runSync([&] {
      ln_ = std::make_shared<net::tcp::acceptor>(std::move(*net::listenTcp(loop_.executor(), "127.0.0.1:0")));
      port_ = ln_->local_endpoint().port();
      net::asio::co_spawn(loop_.executor(), acceptAll(ln_), net::asio::detached);
    });
  }
  ~FloodServer() {
    loop_.runSync([&] {
      boost::system::error_code ignored;
      ln_->close(ignored);
    });
  }
  uint16_t port() const { return port_; }

 private:
  net::NetLoop loop_;
  std::shared_ptr<net::tcp::acceptor> ln_;
  uint16_t port_ = 0;
};

// A SOCKS5 connection through the client to the flood server, sending as well; -1 on failure.
int openFlowingConnection(uint16_t socksPort, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testsupport::loopbackSockaddr(socksPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  uint8_t rep[12];
  if (::write(fd, req, sizeof req) != sizeof req || ::recv(fd, rep, sizeof rep, MSG_WAITALL) != 12 || rep[3] != 0)
    return ::close(fd), -1;
  char up[16384] = {};
  (void)!::send(fd, up, sizeof up, MSG_DONTWAIT);
  char down[4096];
  (void)!::recv(fd, down, sizeof down, 0);  // the flood has started
  return fd;
}

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

}  // namespace

TEST(Shutdown, EndsCleanlyWithConnectionsInMidTransfer) {
  FloodServer sink;
  for (const char* how : {"SIGTERM", "SIGINT", "quit"}) {
    SCOPED_TRACE(how);
    testsupport::ClientProcess c;
    std::vector<int> conns;
    for (int i = 0; i < 50; ++i) {
      int fd = openFlowingConnection(portOf(c.socksAddr()), sink.port());
      ASSERT_GE(fd, 0) << c.proc().output();
      conns.push_back(fd);
    }
    if (std::string(how) == "quit")
      EXPECT_EQ(c.post("/v1/quit").body, "{\"ok\":true}\n");
    else
      c.proc().signal(std::string(how) == "SIGTERM" ? SIGTERM : SIGINT);
    EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
    for (int fd : conns) ::close(fd);
  }
}

TEST(Shutdown, EndsWhileRequestsWait) {
  // A rule source that never answers within the test, and a connect waiting on a broker that
  // does not answer either: neither holds the shut-down up.
  testsupport::HttpServer silent([](const testsupport::HttpRequest&) {
    auto rep = testsupport::textReply(404, "late");
    rep.delay = 60s;
    return rep;
  });
  testsupport::ClientOptions o;
  o.brokerURL = silent.url();
  o.extraConfig = R"("uid":7,"secret":"s7","selected_node":"")";
  o.env = {{"DORVINET_RULES_DOMAIN_URLS", silent.url() + "/domains"}, {"DORVINET_RULES_IP_URLS", silent.url() + "/ips"}};
  testsupport::ClientProcess c(o);
  std::vector<std::thread> waiting;
  for (const char* path : {"/v1/rules/update", "/v1/rules/update", "/v1/connect"})
    waiting.emplace_back([&c, path] {
      try {
        (void)c.post(path);
      } catch (const std::exception&) {  // the connection ends with the process
      }
    });
  std::this_thread::sleep_for(500ms);
  auto start = std::chrono::steady_clock::now();
  c.proc().signal(SIGTERM);
  EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (auto& t : waiting) t.join();
}
