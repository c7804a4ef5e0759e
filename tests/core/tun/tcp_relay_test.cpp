// One captured connection's way to the local SOCKS5 port: a stop of its table ends the relay at
// once, also while its dial still waits for an answer.
#include "core/tun/tcp_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "lib/net/loop.h"
#include "lib/tunstack/stack.h"
#include "tests/core/tun/packets.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

// A loopback listener that never accepts and whose queue is full: a connect to it waits for an
// answer that does not come (the kernel drops its SYNs).
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = testsupport::loopbackSockaddr(0);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {  // fills the queue
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    ::usleep(100000);
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

Task<> drain(std::shared_ptr<tunstack::Stack> stack, std::shared_ptr<std::deque<tuntest::Parsed>> out) {
  while (auto p = co_await stack->nextOutbound()) out->push_back(tuntest::parse(p->bytes()));
}

Task<base::Error> relayThenStop(std::shared_ptr<tunstack::Stack> stack,
                                std::shared_ptr<std::deque<tuntest::Parsed>> sent,
                                std::shared_ptr<std::vector<std::shared_ptr<tunstack::TcpConn>>> captured,
                                std::string socksAddr) {
  auto ex = co_await net::asio::this_coro::executor;
  // An application's connection, captured by the stack.
  EXPECT_TRUE(stack->input(tuntest::tcp(tuntest::kApp, 40000, {198, 18, 0, 7}, 443, 1000, 0, tuntest::kSyn)));
  co_await net::sleepFor(20ms);
  uint32_t theirs = 0;
  for (const auto& p : *sent)
    if (p.tcpFlags & tuntest::kSyn) theirs = p.seq;
  EXPECT_TRUE(stack->input(tuntest::tcp(tuntest::kApp, 40000, {198, 18, 0, 7}, 443, 1001, theirs + 1, tuntest::kAck)));
  co_await net::sleepFor(20ms);
  if (captured->empty()) co_return base::Error::make("nothing captured");

  auto table = std::make_shared<net::ConnTable>(ex);
  core::RelayOptions opts;
  opts.socksAddr = std::move(socksAddr);
  opts.dialTimeout = 60s;  // only the stop can end the dial within the test
  auto stopper = std::make_shared<net::asio::steady_timer>(ex, 200ms);
  stopper->async_wait([table](boost::system::error_code) { table->stop(); });
  auto err = co_await core::relayCaptured(captured->front(), opts, table);
  co_return err;
}

}  // namespace

TEST(TcpRelay, AStopEndsADialUnderWay) {
  SilentListener silent;
  net::NetLoop loop;
  auto sent = std::make_shared<std::deque<tuntest::Parsed>>();
  auto captured = std::make_shared<std::vector<std::shared_ptr<tunstack::TcpConn>>>();
  std::shared_ptr<tunstack::Stack> stack;
  loop.runSync([&] {
    tunstack::StackHandlers handlers;
    handlers.onTcp = [captured](std::shared_ptr<tunstack::TcpConn> c) { captured->push_back(std::move(c)); };
    auto s = tunstack::Stack::create(loop.executor(), handlers);
    ASSERT_TRUE(s) << s.error().message();
    stack = *s;
    net::asio::co_spawn(loop.executor(), drain(stack, sent), net::asio::detached);
  });
  ASSERT_TRUE(stack);
  auto err = net::runBlocking(loop.executor(), relayThenStop(stack, sent, captured, silent.addr()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(base::errCanceled())) << err.message();
  loop.runSync([&] {
    for (auto& c : *captured) c->close();
    stack->close();
  });
}
