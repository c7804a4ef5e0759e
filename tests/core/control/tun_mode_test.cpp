// TUN mode through the endpoints as root. The test process lives in a network namespace of its
// own (entered before anything starts a thread, so the HTTP client's thread shares it) with a
// stand-in physical interface and default gateway, and the client runs over a private /etc, so
// this machine's routes and resolver file are never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/core/control/e2e.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tempdir.h"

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
  static std::string routes() {
    testsupport::Process p({"ip", "-4", "route", "show"});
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

}  // namespace
