// The transport registry, the VMess transport's mapping of node fields, the bind address, and one
// dial through a real VMess server (v2ray) by way of the registry.
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/net/loop.h"
#include "lib/node/transport.h"
#include "lib/node/vmess_transport.h"
#include "tests/lib/vmess/servers.h"
#include "tests/support/coro.h"
#include "tests/support/v2ray_server.h"

#if defined(__GNUC__) && !defined(__clang__)
#endif

namespace {

using namespace std::chrono_literals;
using net::Task;
using protocol::NodeDescriptor;

// A node that clientFor accepts as it stands. Tests change only the fields they are about, so a
// failure points at those fields.
NodeDescriptor vmessNode() {
  NodeDescriptor n;
  n.ID = "n1";
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Network = "tcp";
  return n;
}

// The registry test compares only the addresses of these objects. Dial is there to complete the
// interface and gives a plain error.
class fakeTransport final : public node::Transport {
 public:
  explicit fakeTransport(std::string name) : name_(std::move(name)) {}
  Task<base::Result<net::StreamPtr>> Dial(net::Context, const NodeDescriptor&, std::string) override {
    co_return base::Error::make("fake");
  }
  std::string Protocol() const override { return name_; }

 private:
  std::string name_;
};

TEST(Registry, VMessIsThereAndNamesAreExact) {
  // Nothing in these tests registers "vmess", so the lookup shows that it is there without their
  // help. The cast below checks the concrete type, because another transport could return the same
  // name from Protocol().
  auto t = node::For("vmess");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Protocol(), "vmess");
  EXPECT_NE(dynamic_cast<node::VMessTransport*>(t->get()), nullptr);

  for (const char* name : {"VMess", "vless", ""}) {
    auto missing = node::For(name);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              base::strformat("node: no transport registered for protocol %q (plug one in)", name));
  }

  auto first = std::make_shared<fakeTransport>("one");
  auto second = std::make_shared<fakeTransport>("two");
  // The key is the name passed here, not what the transport's Protocol() returns: "one" and "two"
  // are both filed under "test-proto". The entry outlasts this call, hence a name that no other
  // test here looks up.
  node::Register("test-proto", first);
  EXPECT_EQ(node::For("test-proto")->get(), first.get());
  node::Register("test-proto", second);
  EXPECT_EQ(node::For("test-proto")->get(), second.get()) << "a second Register replaces";
}

TEST(VMessTransport, NodeFieldsBecomeTheClient) {
  // The bind address is shared by the whole process and ends up in LocalIP, so it is cleared first
  // to make the check below independent of test order.
  node::SetBindIP(std::nullopt);
  {
    auto c = node::VMessTransport::clientFor(vmessNode());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Server, "127.0.0.1:443");
    EXPECT_EQ(c->UUID, "b831381d-6324-4d53-ad4f-8cda48b30811");
    EXPECT_EQ(c->AlterID, 0);
    EXPECT_EQ(c->Security, "") << "the client's default, ChaCha20-Poly1305";
    EXPECT_FALSE(c->LocalIP);
  }
  struct Case {
    const char* name;
    std::map<std::string, wire::Json> extra;
    int alterID;
    std::string security;
  } cases[] = {
      {"both spellings: the lower-case one wins", {{"alterID", 64}, {"alterid", 0}}, 0, ""},
      {"upper-case spelling alone", {{"alterID", 64}}, 64, ""},
      {"lower-case spelling alone, truncated", {{"alterid", 16.9}}, 16, ""},
      {"negative numbers truncate toward zero", {{"alterid", -3.7}}, -3, ""},
      {"a text is no number", {{"alterID", "64"}}, 0, ""},
      {"a text beside a number", {{"alterID", 8}, {"alterid", "0"}}, 8, ""},
      {"security text", {{"security", "aes-128-gcm"}}, 0, "aes-128-gcm"},
      {"security not a text", {{"security", 3}}, 0, ""},
  };
  for (const auto& c : cases) {
    auto n = vmessNode();
    n.Extra = c.extra;
    auto client = node::VMessTransport::clientFor(n);
    ASSERT_TRUE(client.ok()) << c.name;
    EXPECT_EQ(client->AlterID, c.alterID) << c.name;
    EXPECT_EQ(client->Security, c.security) << c.name;
  }
  struct Addr {
    const char* address;
    int port;
    // An IPv6 address gets brackets so that its own colons can't be mistaken for the one before
    // the port; IPv4 addresses and host names are joined as they are.
    const char* server;
  } addrs[] = {{"2001:db8::1", 443, "[2001:db8::1]:443"}, {"example.com", 8080, "example.com:8080"},
               {"10.0.0.1", 1, "10.0.0.1:1"}};
  for (const auto& a : addrs) {
    auto n = vmessNode();
    n.Address = a.address;
    n.Port = a.port;
    EXPECT_EQ(node::VMessTransport::clientFor(n)->Server, a.server);
  }
}

TEST(VMessTransport, NetworkAndUUIDChecks) {
  auto n = vmessNode();
  n.Network = "";
  EXPECT_TRUE(node::VMessTransport::clientFor(n).ok()) << "empty network means tcp";
  // "TCP" is among the refused names because the comparison is case-sensitive.
  for (const char* net : {"ws", "TCP", "grpc"}) {
    n.Network = net;
    auto c = node::VMessTransport::clientFor(n);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), base::strformat("vmess transport: unsupported network %q (only raw tcp)", net));
  }
  // Built afresh because the loop left an unsupported network in the node, and here the missing
  // UUID must be the only fault.
  n = vmessNode();
  n.UUID = "";
  auto c = node::VMessTransport::clientFor(n);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "vmess transport: node \"n1\" has no uuid");
}

TEST(BindIP, SetReadAndClear) {
  node::SetBindIP(net::asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(node::BindIP());
  EXPECT_EQ(node::BindIP()->ip.to_string(), "127.0.0.1");
  // clientFor takes the bind address as it stands at the time of the call, so the same node gives
  // a client without one after the clear below.
  EXPECT_EQ(node::VMessTransport::clientFor(vmessNode())->LocalIP, node::BindIP());
  node::SetBindIP(net::asio::ip::make_address("::1"));
  EXPECT_EQ(node::BindIP()->ip.to_string(), "::1");
  node::SetBindIP(std::nullopt);
  EXPECT_FALSE(node::BindIP());
  EXPECT_FALSE(node::VMessTransport::clientFor(vmessNode())->LocalIP);
}

TEST(VMessTransport, DialFailsOnABadNodeBeforeConnecting) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    // A listener that really accepts connections, so that a dial which connected before checking
    // the node would leave a connection in its queue.
    auto acc = net::listenTcp(co_await net::asio::this_coro::executor, "127.0.0.1:0");
    CO_ASSERT_TRUE(acc.ok());
    auto n = vmessNode();
    n.Port = acc->local_endpoint().port();
    n.Network = "ws";
    auto t = node::For("vmess");
    auto r = co_await (*t)->Dial(net::Context::withTimeout(5s), n, "example.com:80");
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "vmess transport: unsupported network \"ws\" (only raw tcp)");
    boost::system::error_code ec;
    // In non-blocking mode an accept on an empty queue fails at once; otherwise the expected
    // outcome, no connection, would hang the test.
    acc->non_blocking(true, ec);
    acc->accept(ec);
    EXPECT_TRUE(ec) << "no connection was made";
  }());
}

TEST(VMessTransport, DialsThroughARealServerFromTheBindAddress) {
  testsupport::V2RayServer server;
  net::NetLoop loop;
  node::SetBindIP(net::asio::ip::make_address("127.0.0.1"));
  // The coroutine reaches its captures through the lambda object, which lives until the end of
  // this statement. That is long enough because runBlocking returns only when the coroutine has
  // finished.
  net::runBlocking(loop.executor(), [&]() -> Task<> {
    auto echo = vmesstest::echoServer::start(co_await net::asio::this_coro::executor, "127.0.0.1");
    struct Case {
      uint16_t port;
      // The settings travel as the node's extra fields, so both rows also exercise the mapping in
      // clientFor: the first relies on the defaults, the second names the AlterID and the cipher.
      std::map<std::string, wire::Json> extra;
    } cases[] = {{server.aeadPort(), {}},
                 {server.legacyPort(), {{"alterID", server.legacyAlterId()}, {"security", "aes-128-gcm"}}}};
    for (const auto& c : cases) {
      auto n = vmessNode();
      n.UUID = server.uuid();
      n.Port = c.port;
      n.Extra = c.extra;
      auto t = node::For(n.Protocol);
      CO_ASSERT_TRUE(t.ok());
      // The node's address says where to connect and the last argument where the server should go
      // from there. That is why remoteAddr below shows the server's port and not the echo's.
      auto dialed = co_await (*t)->Dial(net::Context::withTimeout(5s), n, echo->addr());
      CO_ASSERT_TRUE(dialed.ok());
      auto s = *dialed;
      EXPECT_EQ(s->localAddr().rfind("127.0.0.1:", 0), 0u);
      EXPECT_EQ(s->remoteAddr(), "127.0.0.1:" + std::to_string(c.port));
      // The context's 5s were given to the dial; this separate limit makes a lost echo fail the
      // read instead of hanging the test.
      s->setReadDeadline(net::Clock::now() + 5s);
      std::string msg = "through the node";
      EXPECT_FALSE((co_await s->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()})).err);
      std::vector<uint8_t> buf(msg.size());
      auto r = co_await net::readFull(*s, buf);
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(std::string(buf.begin(), buf.end()), msg);
      s->close();
    }
    echo->stop();
  }());
  // Placed outside the coroutine so that the shared address is cleared even when a CO_ASSERT has
  // left the coroutine early.
  node::SetBindIP(std::nullopt);
}

}  // namespace
