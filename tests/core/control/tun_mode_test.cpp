// TUN mode through the endpoints as root. The test process lives in a network namespace of its
// own (entered before anything starts a thread, so the HTTP client's thread shares it) with a
// stand-in physical interface and default gateway, and the client runs over a private /etc, so
// this machine's routes and resolver file are never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "core/tunroute/route_switch.h"
#include "tests/core/control/e2e.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/gsettings_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tempdir.h"
#include "tests/support/v2ray_server.h"

using namespace std::chrono_literals;

namespace {

class TunModeEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    entered_ = testsupport::enterOwnNetworkNamespace();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"tuntap", "add", "name", "phys0", "mode", "tun"},
             {"addr", "add", "192.0.2.2/24", "dev", "phys0"},
             {"link", "set", "phys0", "up"},
             {"route", "add", "default", "via", "192.0.2.1", "dev", "phys0"}}) {
      if (!entered_) entered_ = testsupport::runIp(args);
    }
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    ASSERT_FALSE(entered_) << entered_.message();
  }
  static std::string routes(const char* family = "-4") {
    testsupport::Process p({"ip", family, "route", "show"});
    p.wait(10s);
    return p.output();
  }
  static inline base::Error entered_;
};

TEST_F(TunModeEndpoint, RootClientSwitchesToTunAndBack) {
  testsupport::TempDir scratch;
  testsupport::ClientOptions o;
  o.runAs = testsupport::privateEtcPrefix(scratch.path().string());
  testsupport::ClientProcess c(o);
  auto r = e2e::json(c.post("/v1/set_mode", R"({"mode":"TUN"})"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["mode"], "tun");
  EXPECT_EQ(wire::Json::parse(testsupport::readFile(c.configPath()))["mode"], "tun");
  ASSERT_TRUE(c.proc().waitForOutput("tun: system VPN mode active (adapter \"dvtun0\")", 20s)) << c.proc().output();
  EXPECT_NE(routes().find("0.0.0.0/1 dev dvtun0"), std::string::npos) << routes();
  EXPECT_NE(routes().find("128.0.0.0/1 dev dvtun0"), std::string::npos) << routes();

  // Back to smart routing: the half-space routes go, the device (and its own subnet) stays for
  // a later switch, and the default route is what it was.
  r = e2e::json(c.post("/v1/set_mode", R"({"mode":"socks"})"));
  EXPECT_EQ(r["ok"], true);
  const std::string after = routes();
  EXPECT_EQ(after.find("0.0.0.0/1"), std::string::npos) << after;
  EXPECT_EQ(after.find("128.0.0.0/1"), std::string::npos) << after;
  EXPECT_NE(after.find("default via 192.0.2.1 dev phys0"), std::string::npos) << after;
}

// A node whose VMess server listens on this machine's loopback (as in the demo) is reached
// however global mode was visited: connected while it runs, after a switch back to smart mode
// (the runner is kept, its routes off), and after a start that failed. Sockets are tied to the
// physical interface only while the tunnel's routes are in place, and never for a loopback
// destination.
TEST_F(TunModeEndpoint, ALoopbackNodeWorksWhateverGlobalModeDid) {
  testsupport::HttpServer sink([](const testsupport::HttpRequest& r) {
    if (r.path == "/") return testsupport::jsonReply(R"({"ip":"198.51.100.23"})");
    return testsupport::textReply(200, "sink saw " + r.headers.at("host") + r.target);
  });
  testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())});
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s7");
  broker.setNodes({v2ray.aeadNode("n1", "Loopback node")});

  testsupport::TempDir scratch;
  testsupport::ClientOptions o;
  o.runAs = testsupport::privateEtcPrefix(scratch.path().string());
  o.brokerURL = broker.url();
  o.extraConfig = R"("uid":7,"secret":"s7")";
  o.env = {{"DORVINET_IPINFO_HOST", "whatismyip.example"}};  // the node's server sends it to the sink
  testsupport::ClientProcess c(o);
  ASSERT_EQ(c.post("/v1/select_node", R"({"id":"n1"})").body, "{\"ok\":true,\"selected\":\"n1\"}\n");
  auto connectAndFetch = [&](const std::string& path) {
    auto conn = c.post("/v1/connect");
    EXPECT_EQ(conn.body, "{\"ok\":true}\n") << c.proc().output();
    auto got = e2e::viaSocks(c, "http://www.example.com" + path);
    EXPECT_EQ(got.output, "sink saw www.example.com" + path) << c.proc().output();
    EXPECT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
  };

  {
    SCOPED_TRACE("connected in global mode");
    ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["ok"], true);
    ASSERT_TRUE(c.proc().waitForOutput("tun: system VPN mode active", 20s)) << c.proc().output();
    connectAndFetch("/in-global-mode");
  }
  {
    SCOPED_TRACE("global mode chosen while disconnected, then smart mode again");
    ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["ok"], true);
    EXPECT_NE(routes().find("0.0.0.0/1 dev dvtun0"), std::string::npos) << routes();
    ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"socks"})"))["ok"], true);
    EXPECT_EQ(routes().find("0.0.0.0/1"), std::string::npos) << routes();
    connectAndFetch("/after-a-visit");
  }
  {
    SCOPED_TRACE("a start that failed");
    // Someone else holds 128.0.0.0/1: the routes cannot go on and the start fails.
    ASSERT_FALSE(testsupport::runIp({"route", "add", "128.0.0.0/1", "via", "192.0.2.1", "dev", "phys0"}));
    ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["ok"], true);
    EXPECT_TRUE(c.proc().waitForOutput("tun: configure adapter routes: ", 20s)) << c.proc().output();
    EXPECT_FALSE(testsupport::runIp({"route", "del", "128.0.0.0/1", "via", "192.0.2.1", "dev", "phys0"}));
    ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"socks"})"))["ok"], true);
    connectAndFetch("/after-a-failed-start");
  }
}

// Killed with SIGKILL while connected (so the system proxy is set, and in "tun" mode the routes,
// IPv6 ones included, and the resolver file are changed too): the watcher the client left behind
// puts all of it back as it was before the client started, the user's own proxy included.
TEST_F(TunModeEndpoint, KillNineLeavesTheSystemAsItWas) {
  testsupport::HttpServer sink([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "ok"); });
  testsupport::BridgeStandin::Options bo;
  bo.redirect = "127.0.0.1:" + std::to_string(sink.port());
  testsupport::BridgeStandin bridge(bo);
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s7");
  broker.grantOneBridge("exit-7.example", "bridge-a", bridge.addr());
  const std::string resolvBefore = testsupport::readFile("/etc/resolv.conf");
  const unsigned resolvModeBefore = testsupport::fileMode("/etc/resolv.conf");

  for (std::string mode : {"socks", "tun"}) {
    SCOPED_TRACE(mode);
    const std::string routesBefore = routes();
    const std::string routes6Before = routes("-6");
    testsupport::GsettingsStandin desktop;
    testsupport::TempDir scratch;
    testsupport::ClientOptions o;
    o.runAs = testsupport::privateEtcPrefix(scratch.path().string());
    o.brokerURL = broker.url();
    o.extraConfig = R"("uid":7,"secret":"s7","mode":")" + mode + R"(")";
    o.env["PATH"] = desktop.binDir() + ":" + std::getenv("PATH");
    testsupport::ClientProcess c(o);
    ASSERT_EQ(c.post("/v1/select_node", R"({"id":""})").body, "{\"ok\":true,\"selected\":\"\"}\n");
    ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
    EXPECT_EQ(desktop.values()["org.gnome.system.proxy.socks host"], "127.0.0.1");
    const std::string journal = c.configDir() + "/network-restore.json";
    EXPECT_TRUE(std::filesystem::exists(journal));
    const std::string upperResolv = scratch.file("etc-upper/resolv.conf");
    if (mode == "tun") {
      ASSERT_TRUE(c.proc().waitForOutput("tun: system VPN mode active", 20s)) << c.proc().output();
      EXPECT_NE(testsupport::readFile(upperResolv).find("nameserver 10.111.222.53"), std::string::npos);
      EXPECT_NE(routes("-6").find("8000::/1 dev dvtun0"), std::string::npos) << routes("-6");
    }

    c.proc().signal(SIGKILL);
    ASSERT_TRUE(c.proc().waitForOutput("recovery: system proxy put back", 20s)) << c.proc().output();
    EXPECT_EQ(desktop.values(), testsupport::GsettingsStandin::usersOwn());
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(routes("-6"), routes6Before);
    if (mode == "tun") {
      EXPECT_TRUE(c.proc().output().find("recovery: TUN routes and DNS put back") != std::string::npos);
      EXPECT_EQ(testsupport::readFile(upperResolv), resolvBefore);
      EXPECT_EQ(testsupport::fileMode(upperResolv), resolvModeBefore);
    }
    // The watcher removes the journal last; it may still be at it.
    for (int i = 0; i < 100 && std::filesystem::exists(journal); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// A power loss takes the watcher too: the journal is still there at the next start, which puts
// back what it records before anything else.
TEST_F(TunModeEndpoint, NextStartRestoresWhatADeadRunLeft) {
  testsupport::GsettingsStandin desktop;
  desktop.set("org.gnome.system.proxy.socks host", "127.0.0.1");  // the dead run's settings
  desktop.set("org.gnome.system.proxy.socks port", "9909");
  testsupport::Process gone({"true"});
  ASSERT_EQ(gone.wait(10s), 0);
  wire::Json capture = wire::Json::array();
  for (const auto& [key, value] : testsupport::GsettingsStandin::usersOwn())
    capture.push_back({key.substr(0, key.find(' ')), key.substr(key.find(' ') + 1), value});
  const std::string resolvOwn = "nameserver 192.0.2.53\n";
  wire::Json journal = {
      {"pid", gone.pid()},
      {"boot", testsupport::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36)},
      {"parts",
       {{"system_proxy", {{"gsettings", capture}}},
        {"tun",
         {{"system", "linux"},
          {"undo", {{"-4", "route", "del", "198.51.100.7/32"}}},
          {"resolv_path", "/etc/resolv.conf"},
          {"resolv_existed", true},
          {"resolv_content", "bmFtZXNlcnZlciAxOTIuMC4yLjUzCg=="},  // resolvOwn
          {"resolv_mode", 0644}}}}}};
  ASSERT_FALSE(testsupport::runIp({"route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev", "phys0"}));

  testsupport::TempDir scratch;
  testsupport::ClientOptions o;
  o.runAs = testsupport::privateEtcPrefix(scratch.path().string());
  // The dead run's resolver file, as it left it.
  testsupport::writeFile(scratch.file("etc-upper/resolv.conf"), core::tunnelResolverFile());
  o.env["PATH"] = desktop.binDir() + ":" + std::getenv("PATH");
  o.files["network-restore.json"] = wire::dump(journal);
  testsupport::ClientProcess c(o);
  EXPECT_TRUE(c.proc().waitForOutput("recovery: an earlier run ended without restoring the network settings", 1s))
      << c.proc().output();
  EXPECT_EQ(desktop.values(), testsupport::GsettingsStandin::usersOwn());
  EXPECT_EQ(routes().find("198.51.100.7"), std::string::npos) << routes();
  EXPECT_EQ(testsupport::readFile(scratch.file("etc-upper/resolv.conf")), resolvOwn);
  EXPECT_FALSE(std::filesystem::exists(c.configDir() + "/network-restore.json"));
}

}  // namespace
