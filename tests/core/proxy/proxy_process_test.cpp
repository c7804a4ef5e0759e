// The SOCKS5 and HTTP proxies of the running client, driven by curl and by the test's own
// sockets. Loopback targets are routed direct, so the far servers are the test's own listeners.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "lib/base/json.h"
#include "tests/core/proxy/raw_socket.h"
#include "tests/support/bytes.h"
#include "tests/support/client_process.h"
#include "tests/support/http_server.h"

using namespace std::chrono_literals;
using proxytest::RawConn;
using proxytest::RawListener;
using testsupport::ClientProcess;

namespace {

using testsupport::bytes;

// Drives a running client process through its SOCKS5 and HTTP proxy ports and compares what comes
// back, and what reaches the far side, byte for byte. The table tests open fresh listeners for
// each case, send raw bytes, check the proxy's own reply, then take the far connection and
// exchange data over it. One client process serves the whole suite, so its counters carry over
// from test to test and are compared with values read beforehand. The last test watches the
// process's descriptor count over many short connections.
std::string portBytes(uint16_t port) { return bytes({port >> 8, port & 0xff}); }

const std::string kGreeting = bytes({5, 1, 0});
const std::string kGreetingReply = bytes({5, 0});
// The address and port in a success reply are zeros, whatever was connected to, so one constant
// fits IPv4, IPv6 and host name requests.
const std::string kSocksOK = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// The port goes last, high byte first: 8080 becomes 31 and 144, since 31 * 256 + 144 = 8080.
std::string socksConnectV4(uint16_t port) { return bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(port); }

// The name's length goes before it as a single byte, so a name can have at most 255 bytes.
// "localhost" is sent as 9 and then its letters.
std::string socksConnectName(const std::string& name, uint16_t port) {
  return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + portBytes(port);
}

// The ports a case may aim at: listeners on 127.0.0.1 and [::1], and a refused port.
struct Ports {
  // v6 stays 0 unless the case sets viaV6, because only then is a listener on ::1 opened.
  uint16_t v4 = 0, v6 = 0, refused = 0;
  std::string p4() const { return std::to_string(v4); }
};

// The process is started once before the first test and stopped after the last. A test must
// therefore not count on zeroed counters or on being the first to use the proxies.
class ProxyProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { client_ = std::make_unique<ClientProcess>(); }
  static void TearDownTestSuite() { client_.reset(); }

  static ClientProcess& client() { return *client_; }

  // Each call asks the client again, so two results are two snapshots that can be compared.
  static wire::Json usage() { return wire::Json::parse(client().get("/v1/status").body)["usage"]; }

  // Polls until the usage's "active" is `want`; returns the last usage seen.
  static wire::Json usageWhenActive(int64_t want) {
    wire::Json u;
    // 100 rounds of 50 ms wait about 5 s. When the value never comes, the last usage is still
    // returned, so the caller's own check fails and prints what was there.
    for (int i = 0; i < 100; ++i) {
      u = usage();
      if (u["active"] == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return u;
  }

  // Counts the entries of the process's fd directory. "." and ".." are counted as well, which does
  // no harm because one count is compared with another.
  static size_t openDescriptors() {
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(client().proc().pid()) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  }

  // Checks that the client and the far side are joined both ways, then closes the client and
  // checks that the far side sees it.
  static void expectRelayed(RawConn& app, RawConn& far) {
    // An ASSERT in this helper ends the helper alone; the calling test goes on with its next step.
    ASSERT_TRUE(app.send("ping"));
    EXPECT_EQ(far.recvExactly(4), "ping");
    ASSERT_TRUE(far.send("pong"));
    EXPECT_EQ(app.recvExactly(4), "pong");
    // Replacing the connection with an empty one closes the application's socket. The check after
    // it also fails if the far side got more than "ping".
    app = RawConn();
    EXPECT_TRUE(far.closedWithoutData()) << "the far side must see the end when the application leaves";
  }

 private:
  static inline std::unique_ptr<ClientProcess> client_;
};

// ---------------------------------------------------------------------------------------------
// Real applications

TEST_F(ProxyProcess, CurlThroughBothProxies) {
  // The server answers with the request as it saw it, so the file curl writes shows what came
  // through the proxy. A GET has no body, hence the space at the end of the wanted text.
  testsupport::HttpServer server([](const testsupport::HttpRequest& r) {
    return testsupport::textReply(200, r.method + " " + r.target + " " + r.body);
  });
  std::string base = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    // The options choose the path through the proxy: --socks5-hostname leaves the name for the
    // proxy to resolve, --socks5 makes curl resolve it first, and -p asks for a CONNECT tunnel
    // even for plain http, where curl would otherwise send the absolute form.
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"socks5 with names", {"--socks5-hostname", client().socksAddr(), "http://localhost:" + std::to_string(server.port()) + "/a?b=1"}, "GET /a?b=1 "},
      {"socks5 with addresses", {"--socks5", client().socksAddr(), "http://" + base + "/plain"}, "GET /plain "},
      {"http CONNECT tunnel", {"-x", "http://" + client().httpAddr(), "-p", "http://" + base + "/tunnel"}, "GET /tunnel "},
      {"http absolute form", {"-x", "http://" + client().httpAddr(), "http://" + base + "/abs?q=2"}, "GET /abs?q=2 "},
      {"http absolute form POST", {"-x", "http://" + client().httpAddr(), "--data-binary", "field=value", "http://" + base + "/form"}, "POST /form field=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The body goes to a file, so the process output holds just curl's error messages. Its own
    // limit of 10 s is below the 20 s wait, so a hanging transfer ends with curl's error text.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-o", dir.file("body")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Process curl(argv);
    EXPECT_EQ(curl.wait(20s), 0) << curl.output();
    EXPECT_EQ(testsupport::readFile(dir.file("body")), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// SOCKS5 on the wire

TEST_F(ProxyProcess, SocksRepliesByteForByte) {
  // A machine without ::1 skips the IPv6 cases instead of failing them.
  const bool v6 = proxytest::haveIPv6Loopback();
  struct Case {
    const char* name;
    std::string greeting;
    std::function<std::string(const Ports&)> request;  // null: the greeting is refused
    std::string reply;                                   // after the greeting's 05 00
    bool relays = false;                                 // else closed after the reply
    bool viaV6 = false;
  } cases[] = {
      {"greeting with a bad version is closed without a reply", bytes({4, 1, 0}), nullptr, "", false},
      {"only user/password offered still gets no-auth", bytes({5, 1, 2}), [](const Ports& p) { return socksConnectV4(p.v4); }, kSocksOK, true},
      {"several methods", bytes({5, 3, 0, 1, 2}), [](const Ports& p) { return socksConnectV4(p.v4); }, kSocksOK, true},
      {"host name", kGreeting, [](const Ports& p) { return socksConnectName("localhost", p.v4); }, kSocksOK, true},
      {"IPv4-mapped IPv6 goes to the IPv4 address", kGreeting,
       [](const Ports& p) { return bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) + portBytes(p.v4); },
       kSocksOK, true},
      {"IPv6 ::1 is loopback and goes direct", kGreeting,
       [](const Ports& p) { return bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + portBytes(p.v6); },
       kSocksOK, true, true},
      {"BIND is not supported", kGreeting, [](const Ports& p) { return bytes({5, 2, 0, 1, 127, 0, 0, 1}) + portBytes(p.v4); },
       bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"UDP ASSOCIATE is not supported", kGreeting, [](const Ports& p) { return bytes({5, 3, 0, 1, 127, 0, 0, 1}) + portBytes(p.v4); },
       bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"request with version 4", kGreeting, [](const Ports& p) { return bytes({4, 1, 0, 1, 127, 0, 0, 1}) + portBytes(p.v4); },
       bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"unknown address type", kGreeting, [](const Ports&) { return bytes({5, 1, 0, 2, 127, 0, 0, 1, 0, 80}); },
       bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"refused loopback port", kGreeting, [](const Ports& p) { return socksConnectV4(p.refused); },
       bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"no way to a foreign host without a node or session", kGreeting,
       [](const Ports&) { return socksConnectName("example.invalid", 443); }, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.viaV6 && !v6) continue;
    // New listeners for each case keep a connection left over from an earlier one from being
    // accepted here.
    RawListener far4;
    std::unique_ptr<RawListener> far6 = c.viaV6 ? std::make_unique<RawListener>("::1") : nullptr;
    Ports ports{far4.port(), far6 ? far6->port() : uint16_t(0), proxytest::refusedPort()};
    auto app = RawConn::dial(client().socksAddr());
    ASSERT_TRUE(app.send(c.greeting));
    // A case without a request expects its greeting to be turned down: the connection ends without
    // a single byte, so there is no greeting reply to read.
    if (!c.request) {
      EXPECT_TRUE(app.closedWithoutData());
      continue;
    }
    EXPECT_EQ(app.recvExactly(2), kGreetingReply);
    ASSERT_TRUE(app.send(c.request(ports)));
    // Exactly the expected length is read. Surplus bytes stay in the socket, where they make the
    // close check or the "pong" comparison below fail.
    EXPECT_EQ(app.recvExactly(c.reply.size()), c.reply);
    if (c.relays) {
      // The listener that gets the connection shows where the proxy dialled. The IPv4-mapped case
      // sends an IPv6 address but leaves viaV6 false, so it must turn up at the IPv4 listener.
      auto far = (c.viaV6 ? *far6 : far4).accept();
      ASSERT_TRUE(far.valid());
      expectRelayed(app, far);
    } else {
      EXPECT_TRUE(app.closedWithoutData());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP on the wire

TEST_F(ProxyProcess, HttpRequestsByteForByte) {
  const bool v6 = proxytest::haveIPv6Loopback();
  const std::string ok200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
  struct Case {
    const char* name;
    std::function<std::string(const Ports&)> request;
    // Empty where the proxy answers nothing itself: a forwarded request gets its answer from the
    // far side, and the oversized head is cut off in silence.
    std::string reply;                                  // what the proxy itself answers
    std::function<std::string(const Ports&)> atFar;     // null: nothing must reach a far side
    bool viaV6 = false;
  } cases[] = {
      {"CONNECT: bytes sent with the head follow the 200",
       [](const Ports& p) { return "CONNECT 127.0.0.1:" + p.p4() + " HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01hello"; }, ok200,
       [](const Ports&) { return std::string("\x16\x03\x01hello"); }},
      {"CONNECT to an IPv6 literal", [](const Ports& p) { return "CONNECT [::1]:" + std::to_string(p.v6) + " HTTP/1.1\r\n\r\n"; },
       ok200, [](const Ports&) { return std::string(); }, true},
      {"absolute-form GET keeps path and query",
       [](const Ports& p) { return "GET http://127.0.0.1:" + p.p4() + "/a?b HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"; }, "",
       [](const Ports&) { return std::string("GET /a?b HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"); }},
      {"HTTP/1.0 without a path becomes GET / HTTP/1.1",
       [](const Ports& p) { return "GET http://127.0.0.1:" + p.p4() + " HTTP/1.0\r\nHost: h\r\n\r\n"; }, "",
       [](const Ports&) { return std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n"); }},
      {"https URL with its own port",
       [](const Ports& p) { return "GET https://127.0.0.1:" + p.p4() + "/s HTTP/1.1\r\n\r\n"; }, "",
       [](const Ports&) { return std::string("GET /s HTTP/1.1\r\n\r\n"); }},
      {"POST body that came with the head is forwarded at once",
       [](const Ports& p) { return "POST http://127.0.0.1:" + p.p4() + "/f HTTP/1.1\r\nContent-Length: 9\r\n\r\nfield=val"; }, "",
       [](const Ports&) { return std::string("POST /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nfield=val"); }},
      {"origin-form target has no authority", [](const Ports&) { return std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"); },
       "HTTP/1.1 400 Bad Request\r\n\r\n", nullptr},
      {"CONNECT to a refused port", [](const Ports& p) { return "CONNECT 127.0.0.1:" + std::to_string(p.refused) + " HTTP/1.1\r\n\r\n"; },
       "HTTP/1.1 502 Bad Gateway\r\n\r\n", nullptr},
      {"GET to a refused port", [](const Ports& p) { return "GET http://127.0.0.1:" + std::to_string(p.refused) + "/ HTTP/1.1\r\n\r\n"; },
       "HTTP/1.1 502 Bad Gateway\r\n\r\n", nullptr},
      {"a 200,000-byte head without its end",
       [](const Ports& p) { return "GET http://127.0.0.1:" + p.p4() + "/ HTTP/1.1\r\nX-Pad: " + std::string(200000, 'a'); }, "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.viaV6 && !v6) continue;
    RawListener far4;
    std::unique_ptr<RawListener> far6 = c.viaV6 ? std::make_unique<RawListener>("::1") : nullptr;
    Ports ports{far4.port(), far6 ? far6->port() : uint16_t(0), proxytest::refusedPort()};
    auto app = RawConn::dial(client().httpAddr());
    app.send(c.request(ports));  // may fail half-way when the proxy gives up on the head
    // With an empty expected reply this reads nothing, and the checks below find out whether the
    // proxy sent something unasked.
    EXPECT_EQ(app.recvExactly(c.reply.size()), c.reply);
    if (!c.atFar) {
      EXPECT_TRUE(app.closedWithoutData());
      // The oversized head names this listener's port, so a dial made before the head was complete
      // would show up here. The 50 ms keep the wait for nothing short.
      EXPECT_FALSE(far4.accept(50ms).valid()) << "nothing may be dialled";
      continue;
    }
    auto far = (c.viaV6 ? *far6 : far4).accept();
    ASSERT_TRUE(far.valid());
    std::string want = c.atFar(ports);
    // Reading exactly the wanted length also guards against additions: a surplus header or byte
    // would be read as the start of "ping" in the next check.
    EXPECT_EQ(far.recvExactly(want.size()), want);
    expectRelayed(app, far);
  }
}

// ---------------------------------------------------------------------------------------------
// Counters and resources

TEST_F(ProxyProcess, UsageCountsRoutedConnectionsAndBytes) {
  struct Case {
    const char* name;
    bool socks;
    std::function<std::string(uint16_t)> request;
    // For CONNECT this is 39: 35 characters of status line and two line ends of 2 bytes each.
    size_t replyBytes;      // what the proxy answers before relaying
    // These bytes reach the far side ahead of the relay. "early" gives 5; the rewritten GET gives
    // 28, from 17 for the request line, 9 for the Host line and 2 for the empty line.
    int64_t countedAtOpen;  // bytes the proxy itself added to "up"
  } cases[] = {
      {"SOCKS5", true, [](uint16_t port) { return socksConnectV4(port); }, kSocksOK.size(), 0},
      {"CONNECT with early bytes", false,
       [](uint16_t port) { return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\nearly"; }, 39, 5},
      {"absolute-form GET (the rewritten head counts)", false,
       [](uint16_t port) { return "GET http://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\nHost: h\r\n\r\n"; }, 0,
       static_cast<int64_t>(std::string("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").size())},
  };
  // The two sizes differ, so counters that mixed up the directions would not pass.
  const std::string upPayload(1000, 'u'), downPayload(3000, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay of the case or test before may still be ending in the shared client. Waiting for 0
    // makes the "active" of 1 further down belong to this connection.
    auto before = usageWhenActive(0);
    ASSERT_EQ(before["active"], 0);
    RawListener farListener;
    auto app = RawConn::dial(c.socks ? client().socksAddr() : client().httpAddr());
    if (c.socks) {
      app.send(kGreeting);
      EXPECT_EQ(app.recvExactly(2), kGreetingReply);
    }
    app.send(c.request(farListener.port()));
    EXPECT_EQ(app.recvExactly(c.replyBytes).size(), c.replyBytes);
    auto far = farListener.accept();
    ASSERT_TRUE(far.valid());
    // The early bytes or the rewritten head must be read off first, or they would be taken for the
    // start of the payload.
    if (c.countedAtOpen) {
      EXPECT_EQ(far.recvExactly(static_cast<size_t>(c.countedAtOpen)).size(), size_t(c.countedAtOpen));
    }
    app.send(upPayload);
    EXPECT_EQ(far.recvExactly(upPayload.size()), upPayload);
    far.send(downPayload);
    // Both payloads have arrived in full before the usage is read, so the counters are compared
    // after the transfer and not in the middle of it.
    EXPECT_EQ(app.recvExactly(downPayload.size()), downPayload);

    auto during = usage();
    EXPECT_EQ(during["active"], 1);
    EXPECT_EQ(during["nconns"].get<int64_t>(), before["nconns"].get<int64_t>() + 1);
    // The expected growth is 1000 for SOCKS5, 1005 for CONNECT and 1028 for the GET. The bytes of
    // the SOCKS5 greeting and request are not part of it.
    EXPECT_EQ(during["up_bytes"].get<int64_t>(), before["up_bytes"].get<int64_t>() + c.countedAtOpen + 1000);
    // The growth is 3000 in all three cases: the proxy's own replies, such as the 39 bytes for
    // CONNECT, are not counted.
    EXPECT_EQ(during["down_bytes"].get<int64_t>(), before["down_bytes"].get<int64_t>() + 3000);

    far = RawConn();  // the far side leaves: the relay ends and "active" falls back
    EXPECT_TRUE(app.recvToClose().has_value());
    EXPECT_EQ(usageWhenActive(0)["active"], 0);
  }

  // A failed route is not counted.
  auto before = usage();
  auto app = RawConn::dial(client().httpAddr());
  app.send("CONNECT 127.0.0.1:" + std::to_string(proxytest::refusedPort()) + " HTTP/1.1\r\n\r\n");
  // The close marks the end of the attempt, so the usage read next would already include it if
  // failed routes were counted.
  EXPECT_TRUE(app.recvToClose().has_value());
  auto after = usage();
  EXPECT_EQ(after["nconns"], before["nconns"]);
  EXPECT_EQ(after["up_bytes"], before["up_bytes"]);
}

TEST_F(ProxyProcess, NoDescriptorOutlivesItsConnection) {
  // Every way out of both handlers, many times over. Background work of the service may hold a
  // descriptor for a moment, hence a little room; a leak per connection would show in hundreds.
  auto baseline = openDescriptors();
  // 40 rounds of 10 attempts make 400 connections. A leak in just one of the ten ways would leave
  // about 40 descriptors, far above the 3 allowed.
  for (int round = 0; round < 40; ++round) {
    // This listener never calls accept. The kernel completes the connection by itself, so the last
    // two attempts still get a route.
    RawListener far;
    uint16_t refused = proxytest::refusedPort();
    // The flag picks the SOCKS port when true and the HTTP port when false. Greeting and request
    // go out in one piece here, without waiting for the greeting's reply.
    std::vector<std::pair<bool, std::string>> attempts = {
        {true, bytes({4, 1, 0})},
        {true, kGreeting + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80})},
        {true, kGreeting + bytes({5, 1, 0, 9})},
        {true, kGreeting + socksConnectV4(refused)},
        {true, kGreeting + bytes({5, 1, 0, 3, 20, 'x'})},  // ends inside the host name
        {false, "GET /a HTTP/1.1\r\n\r\n"},
        {false, "GET http://127.0.0.1:" + std::to_string(refused) + "/ HTTP/1.1\r\n\r\n"},
        {false, "GET http://127.0.0.1:1/ HTTP/1.1\r\nX: y"},  // ends inside the head
        {true, kGreeting + socksConnectV4(far.port()) + "after"},
        {false, "CONNECT 127.0.0.1:" + std::to_string(far.port()) + " HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [socks, request] : attempts) {
      auto app = RawConn::dial(socks ? client().socksAddr() : client().httpAddr());
      app.send(request);
      // Ending the input lets the attempts that stop inside a name or a head fail at once;
      // otherwise the proxy would keep waiting for the rest, up to 30 s for an HTTP head.
      app.shutdownWrite();
      // What was received does not matter here. The call waits for the proxy to close, so the
      // attempts run one after another.
      app.recvToClose();
    }
  }
  size_t now = openDescriptors();
  // Descriptors may take a moment to be released after the last close, so the count gets about 5 s
  // to come down. The loop ends early once it is within the allowance.
  for (int i = 0; i < 100 && now > baseline + 3; ++i) {
    std::this_thread::sleep_for(50ms);
    now = openDescriptors();
  }
  EXPECT_LE(now, baseline + 3) << "descriptors before: " << baseline;
}

}  // namespace
