/*
 * Runs the client side of a SOCKS5 handshake against a scripted server over an in-memory pipe.
 * Each table row gives the destination, all the bytes the server will say, the request expected
 * from the client and the expected error. The server's bytes are written and its side closed
 * before the client starts, so a short script ends in EOF instead of a wait. Afterwards everything
 * the client sent is compared byte for byte.
 */
#include "core/tun/socks_handshake.h"

#include <gtest/gtest.h>

#include "lib/net/loop.h"
#include "tests/support/coro.h"
#include "tests/support/mem_pipe.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

struct Case {
  const char* name;
  std::string dest;                     // the destination the application asked for
  uint16_t port;
  std::vector<uint8_t> serverSays;      // everything the server answers, then it closes
  // Without the greeting, which runCase() puts in front. Empty where the client must stop after
  // the method reply.
  std::vector<uint8_t> wantRequest;     // the CONNECT request the client must have sent
  std::string wantError;                // empty: success
};

std::vector<uint8_t> okReply() { return {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Task<> runCase(Case c) {
  auto ex = co_await net::asio::this_coro::executor;
  auto [client, server] = testsupport::memPipe(ex);
  co_await server->write(c.serverSays);
  co_await server->closeWrite();
  tunstack::FlowId id;
  // The destination is the local side of the flow, because the stack answers in its name.
  id.localAddr = net::asio::ip::make_address(c.dest);
  id.localPort = c.port;
  auto err = co_await core::socksHandshake(*client, id);
  if (c.wantError.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message(), c.wantError);
  }
  // Ends the client's stream, so that the read loop below finishes instead of waiting for more.
  co_await client->closeWrite();
  std::vector<uint8_t> sent;
  std::vector<uint8_t> buf(256);
  for (;;) {
    auto r = co_await server->read(buf);
    if (r.err) break;
    sent.insert(sent.end(), buf.begin(), buf.begin() + r.n);
  }
  // The greeting: version 5, one method offered, method 0 (no authentication).
  std::vector<uint8_t> want{0x05, 0x01, 0x00};
  want.insert(want.end(), c.wantRequest.begin(), c.wantRequest.end());
  EXPECT_EQ(sent, want);
}

TEST(SocksHandshake, Table) {
  // Ports are sent high byte first: 443 is 01 bb and 8080 is 1f 90.
  std::vector<Case> cases = {
      {"IPv4 destination", "198.18.0.7", 443, okReply(), {0x05, 0x01, 0x00, 0x01, 198, 18, 0, 7, 0x01, 0xbb}, ""},
      {"IPv6 destination", "2001:db8::1", 8080, okReply(),
       {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x1f, 0x90}, ""},
      {"method not accepted", "198.18.0.7", 443, {0x05, 0xff}, {}, "socks: bad method reply 05ff"},
      {"not SOCKS5", "198.18.0.7", 443, {0x04, 0x00}, {}, "socks: bad method reply 0400"},
      {"connection refused", "198.18.0.7", 25, {0x05, 0x00, 0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       {0x05, 0x01, 0x00, 0x01, 198, 18, 0, 7, 0x00, 0x19}, "socks: connect refused (5)"},
      {"host unreachable", "198.18.0.7", 80, {0x05, 0x00, 0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       {0x05, 0x01, 0x00, 0x01, 198, 18, 0, 7, 0x00, 0x50}, "socks: connect refused (4)"},
      {"server gone before its method reply", "198.18.0.7", 80, {0x05}, {}, "EOF"},
      {"server gone inside its reply", "198.18.0.7", 80, {0x05, 0x00, 0x05, 0x00, 0x00},
       {0x05, 0x01, 0x00, 0x01, 198, 18, 0, 7, 0x00, 0x50}, "EOF"},
  };
  net::NetLoop loop;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::runBlocking(loop.executor(), runCase(c));
  }
}

}  // namespace
