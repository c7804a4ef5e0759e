// TUN mode end to end as root: the kernel's own TCP stack and resolver library are the
// applications (curl, dig), the client captures their traffic on dvtun0 and carries it direct,
// through a VMess node (v2ray) or over the relay network (bridge stand-in) to servers in another
// network namespace; switching back to SOCKS mode, disconnecting and quitting take the routes
// and the resolver file back.
#include <gtest/gtest.h>

#include <thread>

#include "tests/core/control/tun_world.h"

using namespace std::chrono_literals;
using namespace tunworld;

namespace {

const std::string kActive = "tun: system VPN mode active (adapter \"dvtun0\")";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The web server's answer to a plain curl from the inside: "HOST TARGET from PEER".
e2e::CurlResult fetch(const std::string& ip, const std::string& path) {
  return e2e::curl({"http://" + ip + path});
}

bool linkExists(const std::string& name) { return run({"ip", "link", "show", name}).exit == 0; }

class TunEndToEnd : public TunWorldTest {};

TEST_F(TunEndToEnd, NodeAndDirectTrafficAndTunnelDnsThenSocksModeThenQuit) {
  const std::string machineResolv = testsupport::readFile("/etc/resolv.conf");
  std::string etcChanges;
  testsupport::ClientProcess c(world().clientOptions(&etcChanges));
  ASSERT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"n1"})"))["ok"], true);
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["mode"], "tun");
  ASSERT_TRUE(c.proc().waitForOutput(kActive, 20s)) << c.proc().output();

  // The whole IPv4 space goes into the tunnel, except the node, which is reached through the
  // physical gateway so its own connections never loop back.
  const std::string on = routes();
  EXPECT_TRUE(has(on, "0.0.0.0/1 dev dvtun0")) << on;
  EXPECT_TRUE(has(on, "128.0.0.0/1 dev dvtun0")) << on;
  EXPECT_TRUE(has(on, kNodeIP + " via " + kGatewayIP + " dev phys0")) << on;
  EXPECT_TRUE(has(run({"ip", "route", "get", kWebForeign}).output, "dev dvtun0"));
  EXPECT_TRUE(has(run({"ip", "route", "get", kWebLan}).output, "dev dvtun0"));
  EXPECT_TRUE(has(resolvConfOf(c.proc().pid()), "nameserver " + kTunDnsIP)) << resolvConfOf(c.proc().pid());

  // A foreign address goes through the node: v2ray dials it from the outside.
  auto viaNode = fetch(kWebForeign, "/node");
  EXPECT_EQ(viaNode.output, kWebForeign + " /node from " + kWebForeign) << c.proc().output();
  EXPECT_TRUE(c.proc().waitForOutput("dialDirect ok: " + kWebForeign + ":80", 5s)) << c.proc().output();
  // A LAN address goes direct: it leaves from the physical interface's address.
  auto direct = fetch(kWebLan, "/lan");
  EXPECT_EQ(direct.output, kWebLan + " /lan from " + kInsideIP) << c.proc().output();
  EXPECT_FALSE(has(c.proc().output(), "dialDirect ok: " + kWebLan));

  // The system's resolver asks the tunnel; the answer is dnsmasq's, fetched over TCP through the
  // node (the DNS server is not on the LAN).
  EXPECT_EQ(dig(kTunDnsIP, kProbeName), kWebForeign + "\n") << c.proc().output();
  EXPECT_TRUE(has(world().dnsLog(), "query[A] " + kProbeName)) << world().dnsLog();
  EXPECT_TRUE(has(world().v2ray().output(), "tcp:" + kDnsIP + ":53")) << world().v2ray().output();

  // Back to SOCKS mode: routes and resolver file go, the device stays for the next switch.
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"socks"})"))["ok"], true);
  const std::string off = routes();
  EXPECT_FALSE(has(off, "0.0.0.0/1")) << off;
  EXPECT_FALSE(has(off, "128.0.0.0/1")) << off;
  EXPECT_FALSE(has(off, kNodeIP)) << off;
  EXPECT_TRUE(has(off, "default via " + kGatewayIP + " dev phys0")) << off;
  EXPECT_TRUE(linkExists("dvtun0"));
  EXPECT_EQ(resolvConfOf(c.proc().pid()), machineResolv);
  // Without the tunnel the LAN server is reached by the kernel itself, from the same address.
  EXPECT_EQ(fetch(kWebLan, "/plain").output, kWebLan + " /plain from " + kInsideIP);

  // And back: the same device is activated again.
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["mode"], "tun");
  const std::string again = routes();
  EXPECT_TRUE(has(again, "0.0.0.0/1 dev dvtun0")) << again;
  EXPECT_TRUE(has(again, kNodeIP + " via " + kGatewayIP + " dev phys0")) << again;
  EXPECT_EQ(fetch(kWebForeign, "/again").output, kWebForeign + " /again from " + kWebForeign) << c.proc().output();

  // Quitting stops TUN mode on the way out: the host route goes (the device's routes go with
  // the device), and the resolver file the client leaves behind is the one it found.
  c.post("/v1/quit");
  ASSERT_TRUE(c.proc().wait(20s).has_value()) << c.proc().output();
  const std::string gone = routes();
  EXPECT_FALSE(has(gone, "dvtun0")) << gone;
  EXPECT_FALSE(has(gone, kNodeIP)) << gone;
  EXPECT_FALSE(linkExists("dvtun0"));
  // The overlay kept the client's last write of the file (it did write it while TUN mode ran).
  EXPECT_EQ(testsupport::readFile(etcChanges + "/resolv.conf"), machineResolv);
  EXPECT_TRUE(has(c.proc().output(), "tun: system VPN mode stopped")) << c.proc().output();
}

TEST_F(TunEndToEnd, RelayNetworkCarriesTheTunnelUntilDisconnect) {
  const std::string machineResolv = testsupport::readFile("/etc/resolv.conf");
  testsupport::ClientProcess c(world().clientOptions());
  // TUN mode first, as a client configured for it starts: the bridge connection is then made
  // from the physical interface. (One made before the switch is cut when the catch-all routes
  // arrive, and the session reconnects.)
  ASSERT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":""})"))["ok"], true);
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["mode"], "tun");
  ASSERT_TRUE(c.proc().waitForOutput(kActive, 20s)) << c.proc().output();
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  EXPECT_TRUE(has(routes(), "0.0.0.0/1 dev dvtun0")) << routes();

  // The exit (the bridge stand-in, in the outside) makes the connection, not the inside.
  auto viaRelay = fetch(kWebForeign, "/relay");
  EXPECT_EQ(viaRelay.output, kWebForeign + " /relay from " + kWebForeign) << c.proc().output();
  EXPECT_FALSE(has(c.proc().output(), "dialDirect ok"));
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["connected"]["bridge"], "bridge-a");
  EXPECT_EQ(dig(kTunDnsIP, kProbeName), kWebForeign + "\n") << c.proc().output();

  // Disconnecting stops TUN mode: device, routes and the resolver file's change all go.
  ASSERT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
  ASSERT_TRUE(c.proc().waitForOutput("tun: system VPN mode stopped", 10s)) << c.proc().output();
  const std::string off = routes();
  EXPECT_FALSE(has(off, "dvtun0")) << off;
  EXPECT_TRUE(has(off, "default via " + kGatewayIP + " dev phys0")) << off;
  EXPECT_FALSE(linkExists("dvtun0"));
  EXPECT_EQ(resolvConfOf(c.proc().pid()), machineResolv);
}

}  // namespace
