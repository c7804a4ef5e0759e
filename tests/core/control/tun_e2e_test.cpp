// TUN mode end to end as root: the kernel's own TCP stack and resolver library are the
// applications (curl, dig), the client captures their traffic on dvtun0 and carries it direct,
// through a VMess node (v2ray) or over the relay network (bridge stand-in) to servers in another
// network namespace; switching back to SOCKS mode, disconnecting and quitting take the routes
// and the resolver file back.
#include <gtest/gtest.h>

#include <csignal>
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

// An answer larger than a datagram through the tunnel: the resolver gets the question with the
// "truncated" flag over UDP, asks again over TCP at the tunnel's DNS address, and gets the whole
// answer from the tunnel's cache (the upstream is asked once).
TEST_F(TunEndToEnd, ADnsAnswerTooLargeForADatagramArrivesOverTcp) {
  testsupport::ClientProcess c(world().clientOptions());
  ASSERT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"n1"})"))["ok"], true);
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["mode"], "tun");
  ASSERT_TRUE(c.proc().waitForOutput(kActive, 20s)) << c.proc().output();

  std::string want;
  for (int i = 0; i < kBigTxtStrings; ++i) want += (i ? " \"" : "\"") + kBigTxtString + "\"";
  auto got = run({"dig", "+short", "+tries=1", "+time=10", "@" + kTunDnsIP, kBigTxtName, "TXT"});
  EXPECT_EQ(got.output, want + "\n") << c.proc().output();
  EXPECT_FALSE(has(c.proc().output(), "tun: dns:")) << c.proc().output();
  const std::string log = world().dnsLog();
  size_t asked = 0;
  for (size_t at = log.find("query[TXT] " + kBigTxtName); at != std::string::npos;
       at = log.find("query[TXT] " + kBigTxtName, at + 1))
    ++asked;
  EXPECT_EQ(asked, 1u) << log;
}

// IPv6 packets that leave through phys0 (multicast housekeeping such as neighbour discovery
// aside), counted by tcpdump while it runs.
class LeakCounter {
 public:
  LeakCounter() : dump_({"tcpdump", "-i", "phys0", "-n", "-l", "-p", "ip6 and not ip6 multicast"}) {
    started_ = dump_.waitForOutput("listening on phys0", 10s);
  }
  bool started() const { return started_; }
  // Stops the capture; the packets it saw (-1 when tcpdump did not say).
  int stop() {
    dump_.signal(SIGINT);
    dump_.wait(10s);
    std::string out = dump_.output();
    size_t at = out.find(" packets captured");
    if (at == std::string::npos) at = out.find(" packet captured");
    if (at == std::string::npos) return -1;
    size_t begin = out.rfind('\n', at);
    return std::stoi(out.substr(begin == std::string::npos ? 0 : begin + 1, at));
  }
  std::string output() const { return dump_.output(); }

 private:
  testsupport::Process dump_;
  bool started_ = false;
};

// curl as an application of the machine, with the resolver file the client gave it.
e2e::CurlResult curlAsApp(pid_t client, std::vector<std::string> args) {
  std::vector<std::string> argv{
      "nsenter", "--mount=/proc/" + std::to_string(client) + "/ns/mnt", "--", "curl", "-sS", "-m", "10", "--noproxy",
      ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// IPv6 would leave over the physical link, outside the tunnel and its routing rules. While global
// mode is on it goes into the device instead and is refused there at once, so an application
// asking for IPv6 fails within a second, one that may use either moves on to IPv4 through the
// tunnel, and no IPv6 packet leaves the link; quitting takes the IPv6 routes away again.
TEST_F(TunEndToEnd, IPv6NeitherLeaksNorHangs) {
  const std::string before6 = run({"ip", "-6", "route", "show"}).output;
  // Without the tunnel the IPv6 server is reached over the link, so a leak would show.
  auto plain = e2e::curl({"-g", "http://[" + kWebForeign6 + "]/plain"});
  ASSERT_EQ(plain.output, "[" + kWebForeign6 + "] /plain from " + kInsideIP6) << plain.output;

  testsupport::ClientProcess c(world().clientOptions());
  ASSERT_EQ(e2e::json(c.post("/v1/select_node", R"({"id":"n1"})"))["ok"], true);
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  ASSERT_EQ(e2e::json(c.post("/v1/set_mode", R"({"mode":"tun"})"))["mode"], "tun");
  ASSERT_TRUE(c.proc().waitForOutput(kActive, 20s)) << c.proc().output();
  const std::string on6 = run({"ip", "-6", "route", "show"}).output;
  EXPECT_TRUE(has(on6, "::/1 dev dvtun0")) << on6;
  EXPECT_TRUE(has(on6, "8000::/1 dev dvtun0")) << on6;

  LeakCounter leaks;
  ASSERT_TRUE(leaks.started()) << leaks.output();
  auto either = curlAsApp(c.proc().pid(), {"http://" + kDualName + "/either"});
  EXPECT_EQ(either.output, kDualName + " /either from " + kWebForeign) << c.proc().output();  // through the node
  // Refused, not left to time out: given a second to connect (the name is in the tunnel's cache
  // by now), curl says "could not connect" (7) only when the refusal came back, and "timed out"
  // (28) when the packets vanished.
  auto v6 = curlAsApp(c.proc().pid(), {"-6", "--connect-timeout", "1", "http://" + kDualName + "/v6"});
  EXPECT_EQ(v6.exit, 7) << v6.output;
  auto literal = e2e::curl({"-g", "http://[" + kWebForeign6 + "]/literal"});
  EXPECT_EQ(literal.exit, 7) << literal.output;
  EXPECT_EQ(leaks.stop(), 0) << leaks.output();

  c.post("/v1/quit");
  ASSERT_TRUE(c.proc().wait(20s).has_value()) << c.proc().output();
  EXPECT_EQ(run({"ip", "-6", "route", "show"}).output, before6);
  EXPECT_EQ(e2e::curl({"-g", "http://[" + kWebForeign6 + "]/after"}).output,
            "[" + kWebForeign6 + "] /after from " + kInsideIP6);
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
