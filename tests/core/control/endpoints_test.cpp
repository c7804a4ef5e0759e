// The connection, mode and listener endpoints, against the running client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/core/control/e2e.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;

namespace {

// Starts a real client process and checks, request by request, what its control endpoints reply,
// what they save and what happens to live connections. The reply shows what the client reports,
// fileOf reads the configuration file afresh at each call to show what was saved, and raw SOCKS5
// sockets or curl show the effect on traffic. Each test has a client of its own, but its requests
// build on one another, so their order within a test matters.
wire::Json fileOf(const testsupport::ClientProcess& c) {
  return wire::Json::parse(testsupport::readFile(c.configPath()));
}

// A SOCKS5 connection through the client to `port` on loopback, left open (or -1).
int openRelayedConnection(const std::string& socksAddr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(socksAddr.substr(socksAddr.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint8_t rep[12];
  // The 12 bytes are the 2-byte method choice and the 10-byte reply to CONNECT, whose status is
  // thus rep[3], 0 for success. MSG_WAITALL is needed because the two parts may arrive separately.
  // A failed write returns -1, which also differs from the size.
  if (::write(fd, req, sizeof req) != sizeof req || ::recv(fd, rep, sizeof rep, MSG_WAITALL) != 12 || rep[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the client closed the connection (within `limit`).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  // Whole seconds, then the rest in microseconds: 3000 ms gives {3, 0} and 500 ms gives {0,
  // 500000}. A limit of zero would turn the timeout off and let recv block without end.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  // recv gives 0 when the other side has closed in order. A timeout or a reset gives -1 and a byte
  // of data gives 1, and these count as not closed.
  return ::recv(fd, &b, 1, 0) == 0;
}

}  // namespace

TEST(Endpoints, SetModeOptionsAndTheirEffects) {
  testsupport::ClientProcess c;
  auto empty = e2e::json(c.post("/v1/set_mode", ""));
  EXPECT_EQ(empty, wire::Json::parse(R"({"allow_lan":true,"bypass_china":true,"dns_upstream":"8.8.8.8:53","mode":"socks","ok":true})"));
  // An upstream without a port gets 53; one that names its port, as in the next request, keeps it.
  EXPECT_EQ(e2e::json(c.post("/v1/set_mode", R"({"dns_upstream":"1.1.1.1"})"))["dns_upstream"], "1.1.1.1:53");
  EXPECT_EQ(e2e::json(c.post("/v1/set_mode", R"({"dns_upstream":"1.1.1.1:5353"})"))["dns_upstream"], "1.1.1.1:5353");
  EXPECT_EQ(fileOf(c)["dns_upstream"], "1.1.1.1:5353");
  auto bad = c.post("/v1/set_mode", R"({"mode":"global"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "mode must be socks|tun\n");

  // Turning LAN access off cuts the connections in flight; the same request again cuts nothing.
  testsupport::HttpServer sink([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "x"); });
  int first = openRelayedConnection(c.socksAddr(), sink.port());
  ASSERT_GE(first, 0);
  EXPECT_EQ(e2e::json(c.post("/v1/set_mode", R"({"allow_lan":false})"))["allow_lan"], false);
  EXPECT_TRUE(closedByPeer(first, 3000ms));
  ::close(first);
  // The file keeps the setting the other way round: "allow_lan" false is saved as "block_lan"
  // true.
  EXPECT_EQ(fileOf(c)["block_lan"], true);
  int second = openRelayedConnection(c.socksAddr(), sink.port());  // loopback still goes direct
  ASSERT_GE(second, 0);
  c.post("/v1/set_mode", R"({"allow_lan":false})");
  EXPECT_FALSE(closedByPeer(second, 500ms));
  ::close(second);
}

TEST(Endpoints, TunModeNeedsAdministratorRights) {
  // (As root the switch succeeds: tun_mode_test, in a namespace of its own.)
  testsupport::ClientOptions o;
  // Root is given up by starting the client through setpriv, whose closing "--" ends its own
  // options so that the client's command line can follow.
  if (::geteuid() == 0) o.runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  testsupport::ClientProcess c(o);
  auto r = c.post("/v1/set_mode", R"({"mode":"TUN","allow_lan":false})");
  EXPECT_EQ(r.body, "{\"error\":\"全局路由需要管理员权限\",\"need_admin\":true,\"ok\":false}\n");
  // The wish is saved, in lower case, although the switch failed, while the status still reports
  // the mode that is running.
  EXPECT_EQ(fileOf(c)["mode"], "tun");
  EXPECT_EQ(fileOf(c).contains("block_lan"), false);  // the other members are not applied
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["mode"], "socks");
  auto elevate = e2e::json(c.post("/v1/elevate"));
  EXPECT_EQ(elevate, wire::Json::parse(R"({"code":0,"field":"","msg":"未获得管理员权限（已取消或启动失败），保持智能路由","ok":false})"));
}

TEST(Endpoints, ExtraSocksListener) {
  testsupport::ClientProcess c;
  struct Case {
    std::string body, msg;
  } refused[] = {
      {R"({"enabled":true,"addr":"0.0.0.0:1080"})", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
      {R"({"enabled":true,"addr":"127.0.0.1:80"})", "端口范围为 1024-65535"},
      {R"({"enabled":true,"addr":"localhost"})", "地址格式应为 127.0.0.1:端口"},
  };
  // The bodies fail in turn on the host, the port range and the missing port, and each reply
  // blames the "addr" field.
  for (const auto& k : refused) {
    auto r = e2e::json(c.post("/v1/socks5", k.body));
    EXPECT_EQ(r["ok"], false) << k.body;
    EXPECT_EQ(r["msg"], k.msg);
    EXPECT_EQ(r["field"], "addr");
  }
  // A busy port: refused with the busy message, and "socks5_enabled" stays off in the file.
  testsupport::PortHolder holder;
  ASSERT_TRUE(holder.ok());
  std::string busyAddr = holder.addr();
  auto busy = e2e::json(c.post("/v1/socks5", R"({"enabled":true,"addr":")" + busyAddr + R"("})"));
  EXPECT_EQ(busy["ok"], false);
  // rfind from position 0 with the result 0 is a test for the prefix; whatever reason follows the
  // colon is left out of the comparison.
  EXPECT_EQ(busy["msg"].get<std::string>().rfind("端口 " + busyAddr + " 无法监听（可能被占用）：", 0), 0u) << busy.dump();
  EXPECT_FALSE(fileOf(c).contains("socks5_enabled"));
  holder.release();

  // Enabled on a free port it serves SOCKS5 like the main listener.
  std::string addr = testsupport::freeLoopbackAddr();
  auto on = e2e::json(c.post("/v1/socks5", R"({"enabled":true,"addr":")" + addr + R"("})"));
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["data"], wire::Json::parse(R"({"addr":")" + addr + R"(","enabled":true,"running":true})"));
  testsupport::HttpServer sink([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "extra"); });
  auto viaExtra = e2e::curl({"--socks5-hostname", addr, "http://127.0.0.1:" + std::to_string(sink.port()) + "/"});
  EXPECT_EQ(viaExtra.output, "extra");
  EXPECT_TRUE(c.proc().waitForOutput("socks5 proxy listening at " + addr, 2s));
  auto off = e2e::json(c.post("/v1/socks5", R"({"enabled":false})"));
  EXPECT_EQ(off["data"]["running"], false);
  EXPECT_TRUE(c.proc().waitForOutput("socks5 proxy stopped", 2s));
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["socks5"]["running"], false);
}

TEST(Endpoints, CredentialsNodesSelectionAndExitAddressWithoutANode) {
  testsupport::BrokerStandin broker;
  testsupport::ClientOptions o;
  o.brokerURL = broker.url();
  testsupport::ClientProcess c(o);
  auto badAuth = c.post("/v1/authenticate", "{uid");
  EXPECT_EQ(badAuth.status, 400);
  EXPECT_EQ(badAuth.body, "bad json\n");
  broker.addUser(42, "s42");
  EXPECT_EQ(c.post("/v1/authenticate", R"({"broker_url":")" + broker.url() + R"(","uid":42,"secret":"s42"})").body,
            "{\"ok\":true,\"uid\":42}\n");
  EXPECT_EQ(fileOf(c)["uid"], 42);

  auto missing = c.post("/v1/select_node", R"({"id":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "node not found: nope\n");
  EXPECT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"auto"})")), wire::Json::parse(R"({"msg":"您已经没有时长，请购买VIP会员","ok":false})"));
  // A body that is not JSON counts here as an empty selection and is accepted, unlike in
  // /v1/authenticate, which answers 400.
  EXPECT_EQ(c.post("/v1/select_node", "not json").body, "{\"ok\":true,\"selected\":\"\"}\n");

  // A locked broker node (vmess without a credential) is refused with its lock.
  protocol::NodeDescriptor locked;
  locked.ID = "vip1";
  locked.Protocol = "vmess";
  locked.Extra["lock"] = "vip";
  broker.setNodes({locked});
  EXPECT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"vip1"})")),
            wire::Json::parse(R"({"lock":"vip","msg":"该节点仅限 VIP 会员使用，请购买VIP会员","ok":false})"));

  EXPECT_EQ(e2e::json(c.get("/v1/test_ip")), wire::Json::parse(R"({"ip":"dial err: no direct node configured"})"));

  broker.setHTTPFailure("v1.get_nodes", 500, "down");
  auto nodes = c.get("/v1/nodes");
  EXPECT_EQ(nodes.status, 502);
  EXPECT_EQ(nodes.body, "jrpc: v1.get_nodes: http 500: down\n");
  // The failure set above still holds: with no node list to look in, the reply is 502 and not the
  // 404 that "nope" got.
  auto sel = c.post("/v1/select_node", R"({"id":"other"})");
  EXPECT_EQ(sel.status, 502);

  // Disconnecting with nothing connected is fine.
  EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
}

TEST(Endpoints, AccountSelectionWithoutSignInCannotConnect) {
  testsupport::ClientProcess c;  // "selected_node" is "auto" by default
  auto r = e2e::json(c.post("/v1/connect"));
  EXPECT_EQ(r, wire::Json::parse(R"({"error":"登录已过期，请重新登录","msg":"登录已过期，请重新登录","ok":false})"));
}

TEST(Endpoints, OverlongBodyFailsDecoding) {
  testsupport::ClientProcess c;
  // The JSON itself is well formed, so the 400 comes from its length, 70021 bytes, and not from
  // its syntax.
  std::string big = R"({"uid":1,"secret":")" + std::string(70000, 'x') + R"("})";
  auto r = c.post("/v1/authenticate", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad json\n");
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
}
