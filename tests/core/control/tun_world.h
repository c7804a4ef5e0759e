// A small network for TUN-mode tests as root. The test process lives in a network namespace of
// its own (the "inside", entered before anything starts a thread, so the HTTP client's and the
// process spawner's threads share it) whose only way out is a veth link to an "outside"
// namespace, the default gateway. The outside holds what the client reaches: a web server on
// every address, a VMess node (v2ray), the relay network's bridge stand-in and a DNS server
// (dnsmasq, with a local record). The broker stand-in stays on the inside's loopback.
//
// Addresses: the inside's physical interface phys0 198.51.100.2/24, gateway 198.51.100.1; the
// outside's loopback carries kWebForeign (neither LAN nor mainland China, so proxied), kWebLan
// (LAN, so direct), kNodeIP, kBridgeIP and kDnsIP, all beyond the gateway. IPv6 too: phys0
// kInsideIP6/64, gateway kGatewayIP6, the web server also on kWebForeign6 beyond it.
//
// Everything is a child of the test or an RAII member: a failing or killed test leaves no
// namespace, link or process behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/core/control/e2e.h"
#include "tests/support/broker_standin.h"
#include "tests/support/outside_network.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tempdir.h"
#include "tests/support/v2ray_server.h"

namespace tunworld {

inline const std::string kInsideIP = "198.51.100.2";
inline const std::string kGatewayIP = "198.51.100.1";
inline const std::string kWebForeign = "203.0.113.80";
inline const std::string kWebLan = "10.77.0.80";
inline const std::string kNodeIP = "203.0.113.7";
inline const std::string kBridgeIP = "203.0.113.9";
inline const std::string kBridgeAddr = kBridgeIP + ":7000";
inline const std::string kDnsIP = "203.0.113.53";
inline const std::string kProbeName = "probe.test";  // dnsmasq answers kWebForeign for it
// dnsmasq answers it with one TXT record of 12 strings of 250 "t": 3,000 bytes of text, more
// than one datagram through the tunnel can carry.
inline const std::string kBigTxtName = "big.test";
inline const std::string kBigTxtString(250, 't');
inline constexpr int kBigTxtStrings = 12;
inline const std::string kTunDnsIP = "10.111.222.53";
// IPv6 on the link too: the inside's address, its gateway, and the web server's IPv6 address
// beyond it. dnsmasq answers kDualName with kWebForeign and kWebForeign6.
inline const std::string kInsideIP6 = "2001:db8:100::2";
inline const std::string kGatewayIP6 = "2001:db8:100::1";
inline const std::string kWebForeign6 = "2001:db8:113::80";
inline const std::string kDualName = "dual.test";

// Runs a program inside and returns its exit status and output.
inline e2e::CurlResult run(std::vector<std::string> argv, int seconds = 30) {
  testsupport::Process p(std::move(argv));
  auto st = p.wait(std::chrono::seconds(seconds));
  return {st.value_or(-1), p.output()};
}

inline std::string routes() { return run({"ip", "-4", "route", "show"}).output; }

// The resolver file as a process sees it (through its own mount namespace).
inline std::string resolvConfOf(pid_t pid) {
  return testsupport::readFile("/proc/" + std::to_string(pid) + "/root/etc/resolv.conf");
}

// dig's short answer for `name` asked of `server` over UDP.
inline std::string dig(const std::string& server, const std::string& name) {
  return run({"dig", "+short", "+tries=1", "+time=10", "@" + server, name, "A"}).output;
}

// The servers of the outside namespace. Throws std::runtime_error when one does not come up.
class World {
 public:
  World();

  testsupport::OutsideNetwork& outside() { return *outside_; }
  testsupport::V2RayServer& v2ray() { return *v2ray_; }
  testsupport::BrokerStandin& broker() { return broker_; }
  std::string dnsLog() const { return dns_->output(); }

  // A root client over a private /etc, signed in with the broker, whose DNS upstream is the
  // outside's dnsmasq. Start it with testsupport::ClientProcess.
  // `etcChanges`, when given, gets the folder where the client's changes to /etc land (they outlive it).
  testsupport::ClientOptions clientOptions(std::string* etcChanges = nullptr);

 private:
  testsupport::TempDir scratch_;
  std::unique_ptr<testsupport::OutsideNetwork> outside_;
  std::unique_ptr<testsupport::Process> web_, web6_, dns_, bridge_;
  std::unique_ptr<testsupport::V2RayServer> v2ray_;
  testsupport::BrokerStandin broker_;
  int clients_ = 0;
};

// The fixture: skips without root, enters the inside once per test binary, and builds a fresh
// World for each test.
class TunWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override { world_.reset(); }
  World& world() { return *world_; }

 private:
  static inline base::Error entered_;
  static inline bool tried_ = false;
  std::unique_ptr<World> world_;
};

}  // namespace tunworld
