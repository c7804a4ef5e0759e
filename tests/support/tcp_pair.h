// Two connected loopback TCP streams, made on the calling coroutine's loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/net/tcp.h"

namespace testsupport {

struct TcpPair {
  std::shared_ptr<net::TcpStream> dialer;    // the end that connected
  std::shared_ptr<net::TcpStream> accepted;  // the end the listener accepted
};

inline net::Task<TcpPair> tcpPair() {
  auto ex = co_await net::asio::this_coro::executor;
  auto acc = net::listenTcp(ex, "127.0.0.1:0");
  EXPECT_TRUE(acc.ok());
  auto dial = co_await net::dialTcp("127.0.0.1:" + std::to_string(acc->local_endpoint().port()));
  EXPECT_TRUE(dial.ok()) << dial.error().message();
  auto [ec, sock] = co_await acc->async_accept(net::useTuple);
  EXPECT_FALSE(ec);
  co_return TcpPair{*dial, std::make_shared<net::TcpStream>(std::move(sock))};
}

}  // namespace testsupport
