// Dialling from a bind target: the socket leaves from the target's address and, when the target
// is tied to an interface, is tied to it before it connects, through the target's own call (here
// the platform layer's real one); a tie the system refuses leaves the dial going untied.
#include "lib/net/bind_target.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "platform/socket_tie.h"
#include "tests/support/coro.h"

using net::Task;

namespace {

// The interface a socket is tied to; "" when none.
std::string tiedInterface(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return std::strerror(errno);
  return std::string(name, ::strnlen(name, len));
}

Task<> dialFrom(net::BindTarget target, std::string wantTiedTo) {
  auto ex = co_await net::asio::this_coro::executor;
  auto acc = net::listenTcp(ex, "127.0.0.1:0");
  EXPECT_TRUE(acc.ok());
  if (!acc.ok()) co_return;
  net::DialOptions opts;
  opts.bind = target;
  auto dial = co_await net::dialTcp("127.0.0.1:" + std::to_string(acc->local_endpoint().port()), opts);
  EXPECT_TRUE(dial.ok()) << dial.error().message();
  if (!dial.ok()) co_return;
  auto [ec, sock] = co_await acc->async_accept(net::useTuple);
  EXPECT_FALSE(ec);
  EXPECT_EQ((*dial)->socket().local_endpoint().address(), target.ip);
  EXPECT_EQ(tiedInterface((*dial)->socket().native_handle()), wantTiedTo);
}

}  // namespace

TEST(BindTarget, DialTiesTheSocketThroughTheTargetsCall) {
  const auto lo = net::asio::ip::make_address("127.0.0.1");
  const unsigned loIndex = ::if_nametoindex("lo");
  ASSERT_NE(loIndex, 0u);
  struct Case {
    const char* name;
    net::BindTarget target;
    std::string tiedTo;
  } cases[] = {
      {"the address alone", net::BindTarget(lo), ""},
      {"tied to lo", net::BindTarget(lo, loIndex, "lo", platform::tieSocketToInterface), "lo"},
      {"a tie the system refuses", net::BindTarget(lo, 999999, "dvnone0", platform::tieSocketToInterface), ""},
  };
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::runBlocking(loop.executor(), dialFrom(c.target, c.tiedTo));
  }
}

// TUN mode's bind target is the physical address, tied to the physical interface; a loopback
// destination (a node or server on this machine) dialled that way could never be reached. It is
// dialled unbound instead. (192.0.2.1 is on no interface here: binding to it would fail too.)
TEST(BindTarget, ALoopbackDestinationIsNeverDialledFromAnotherAddress) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await net::asio::this_coro::executor;
    auto acc = net::listenTcp(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(acc.ok());
    net::DialOptions opts;
    opts.bind = net::BindTarget(net::asio::ip::make_address("192.0.2.1"), ::if_nametoindex("lo"), "lo",
                                platform::tieSocketToInterface);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      auto dial = co_await net::dialTcp(host + ":" + std::to_string(acc->local_endpoint().port()), opts);
      if (!dial.ok()) {
        ADD_FAILURE() << dial.error().message();
        co_return;
      }
      auto [ec, sock] = co_await acc->async_accept(net::useTuple);
      EXPECT_FALSE(ec);
      EXPECT_TRUE((*dial)->socket().local_endpoint().address().is_loopback());
      EXPECT_EQ(tiedInterface((*dial)->socket().native_handle()), "");
    }
  }());
}

TEST(BindTarget, ARefusalNamesTheInterface) {
  const auto lo = net::asio::ip::make_address("127.0.0.1");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(net::tieToInterface(fd, net::BindTarget(lo, 999999, "dvnone0", platform::tieSocketToInterface)).message(),
            "tie socket to dvnone0: No such device");
  EXPECT_FALSE(net::tieToInterface(fd, net::BindTarget(lo)));  // not tied: nothing to do
  ::close(fd);
}
