// The Linux routes and DNS in a network namespace of the test's own: a stand-in physical network
// (a persistent TUN device with a default gateway), a real TUN device, and a resolver file in a
// temporary folder. The machine's own routes and resolver file are never touched.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/tunroute/commands.h"
#include "core/tunroute/physical.h"
#include "core/tunroute/route_switch.h"
#include "core/tunroute/runner.h"
#include "lib/base/log.h"
#include "platform/tun_device.h"
#include "tests/core/tun/netns.h"
#include "tests/support/tempdir.h"

namespace {

std::string routes(const char* family) {
  auto r = core::runCmd("ip", {family, "route", "show"});
  return r.err ? "ERROR " + r.err.message() : r.out;
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line) != std::string::npos;
}

class LinuxRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once for the whole process: every test runs inside the same private namespace.
    if (::geteuid() != 0) return;
    if (auto err = tuntest::enterOwnNetworkNamespace()) {
      setupError = err.message();
      return;
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"tuntap", "add", "name", "utun9", "mode", "tun"},  // another VPN's device: never the physical one
             {"addr", "add", "10.9.9.9/24", "dev", "utun9"},
             {"link", "set", "utun9", "up"},
             {"tuntap", "add", "name", "phys0", "mode", "tun"},
             {"addr", "add", "192.0.2.10/24", "dev", "phys0"},
             {"addr", "add", "2001:db8:1::10/64", "dev", "phys0", "nodad"},
             {"link", "set", "phys0", "up"},
             {"route", "add", "default", "via", "192.0.2.1", "dev", "phys0"},
             {"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "phys0"}}) {
      if (auto err = tuntest::runIp(args)) {
        setupError = err.message();
        return;
      }
    }
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(setupError, "");
    auto dev = platform::createTunDevice("dvtun%d", 1400);
    ASSERT_TRUE(dev) << dev.error().message();
    dev_ = *dev;
    ASSERT_FALSE(core::configureAdapter(dev_.name));
  }
  void TearDown() override {
    if (dev_.fd >= 0) ::close(dev_.fd);
  }

  static inline std::string setupError;
  platform::TunDevice dev_;
  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(LinuxRoutes, RoutesAndResolverOnAndBackExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> bypass;
    std::string hostRoute;  // as `ip route show` lists it; "" for none
    const char* family;
  } cases[] = {
      {"IPv4 node", {"198.51.100.7"}, "198.51.100.7 via 192.0.2.1 dev phys0", "-4"},
      {"IPv6 node", {"2001:db8:9::7"}, "2001:db8:9::7 via 2001:db8:1::1 dev phys0", "-6"},
      {"host-name node", {}, "", "-4"},
  };
  // Not text: the record must carry any bytes.
  const std::string original = "# the machine's own \xff\nnameserver 192.0.2.53\nsearch example\n";
  // Undone by the switch itself, or by another process from the last record it reported (as
  // after a crash).
  for (bool fromRecord : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (fromRecord ? ", undone from the record" : ""));
    std::string resolv = dir_.file("resolv.conf");
    testsupport::writeFile(resolv, original);
    std::string before4 = routes("-4"), before6 = routes("-6");
    core::LinuxRouteSwitch sw({dev_.name, c.bypass}, resolv);
    wire::Json reported;
    sw.setUndoSink([&reported](const wire::Json& r) { reported = wire::parse(wire::dump(r)).value(); });
    ASSERT_FALSE(sw.activate());
    std::string on = routes("-4");
    EXPECT_TRUE(hasLine(on, "0.0.0.0/1 dev " + dev_.name)) << on;
    EXPECT_TRUE(hasLine(on, "128.0.0.0/1 dev " + dev_.name)) << on;
    std::string on6 = routes("-6");  // IPv6 is captured too (the stack refuses it)
    EXPECT_TRUE(hasLine(on6, "::/1 dev " + dev_.name)) << on6;
    EXPECT_TRUE(hasLine(on6, "8000::/1 dev " + dev_.name)) << on6;
    if (!c.hostRoute.empty()) {
      EXPECT_TRUE(hasLine(routes(c.family), c.hostRoute)) << routes(c.family);
    }
    EXPECT_EQ(testsupport::readFile(resolv).find("\nnameserver 10.111.222.53\n") != std::string::npos, true)
        << testsupport::readFile(resolv);
    EXPECT_EQ(testsupport::readFile(resolv).find("192.0.2.53"), std::string::npos);
    if (fromRecord) {
      core::undoRecordedRoutes(reported);
    } else {
      sw.deactivate();
      EXPECT_TRUE(reported.is_null());
    }
    EXPECT_EQ(routes("-4"), before4);
    EXPECT_EQ(routes("-6"), before6);
    EXPECT_EQ(testsupport::readFile(resolv), original);
  }
}

TEST_F(LinuxRoutes, ResolverLinkAndMissingFileComeBackAsTheyWere) {
  std::string target = dir_.file("stub-resolv.conf");
  testsupport::writeFile(target, "nameserver 127.0.0.53\n");
  std::string link = dir_.file("linked.conf");
  std::filesystem::create_symlink(target, link);
  std::string missing = dir_.file("missing.conf");
  for (const auto& path : {link, missing}) {
    core::LinuxRouteSwitch sw({dev_.name, {}}, path);
    ASSERT_FALSE(sw.activate());
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_NE(testsupport::readFile(path).find("nameserver 10.111.222.53"), std::string::npos);
    sw.deactivate();
  }
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), target);
  EXPECT_EQ(testsupport::readFile(target), "nameserver 127.0.0.53\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LinuxRoutes, AFailedHalfSpaceRouteUndoesTheHostRouteAndLeavesTheResolver) {
  // Someone else holds 128.0.0.0/1 already: the second half-space route cannot be added.
  ASSERT_FALSE(tuntest::runIp({"route", "add", "128.0.0.0/1", "via", "192.0.2.1", "dev", "phys0"}));
  std::string resolv = dir_.file("resolv.conf");
  testsupport::writeFile(resolv, "nameserver 192.0.2.53\n");
  std::string before = routes("-4");
  int closed = 0;
  core::TunRunner runner(dev_.name, {"198.51.100.7"},
                         std::make_unique<core::LinuxRouteSwitch>(core::RouteTarget{dev_.name, {"198.51.100.7"}}, resolv),
                         [&] { ++closed; });
  auto err = core::bringUp(runner, [](const std::string&) { return base::Error{}; });
  EXPECT_TRUE(tuntest::runIp({"route", "del", "128.0.0.0/1", "via", "192.0.2.1", "dev", "phys0"}).ok());
  ASSERT_TRUE(err);
  // ip(8) explains itself on standard error; that is the text the user sees.
  EXPECT_EQ(err.message().rfind("configure adapter routes: RTNETLINK answers: File exists: exit status ", 0), 0u)
      << err.message();
  EXPECT_TRUE(runner.stopped());
  EXPECT_EQ(closed, 1);
  std::string after = routes("-4");
  EXPECT_NE(after, before);  // only the foreign route went away
  EXPECT_FALSE(hasLine(after, "198.51.100.7")) << after;
  EXPECT_FALSE(hasLine(after, "0.0.0.0/1")) << after;
  EXPECT_EQ(testsupport::readFile(resolv), "nameserver 192.0.2.53\n");
}

TEST_F(LinuxRoutes, PhysicalAddressAndSocketBinding) {
  auto ip = core::detectPhysicalIP();
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "192.0.2.10");  // not loopback, not utun9, not the TUN device that comes later
  EXPECT_EQ(core::interfaceIndexForIP("192.0.2.10"), ::if_nametoindex("phys0"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(core::bindSocketToPhysical(fd, "192.0.2.10"));
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "phys0");
  ::close(fd);
}

// The network manager rewrote the resolver file while TUN mode was on (another network was
// joined): leaving TUN mode keeps that newer file, however it ends, and says so once. The routes
// still go.
TEST_F(LinuxRoutes, AResolverFileRewrittenMeanwhileStays) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::stdlog().setSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  struct Case {
    const char* name;
    bool fromRecord;
    bool newerIsLink;
  } cases[] = {{"switched off", false, false}, {"undone from the record", true, false}, {"a link now", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      lines.clear();
    }
    std::string resolv = dir_.file("resolv-" + std::to_string(&c - cases) + ".conf");
    testsupport::writeFile(resolv, "nameserver 192.0.2.53\n");
    std::string before = routes("-4");
    core::LinuxRouteSwitch sw({dev_.name, {"198.51.100.7"}}, resolv);
    wire::Json reported;
    sw.setUndoSink([&reported](const wire::Json& r) { reported = wire::parse(wire::dump(r)).value(); });
    ASSERT_FALSE(sw.activate());
    ASSERT_NE(testsupport::readFile(resolv).find("nameserver 10.111.222.53"), std::string::npos);
    const std::string newer = "# written by the network manager\nnameserver 203.0.113.53\n";
    if (c.newerIsLink) {
      std::string target = dir_.file("managed-resolv.conf");
      testsupport::writeFile(target, newer);
      std::filesystem::remove(resolv);
      std::filesystem::create_symlink(target, resolv);
    } else {
      testsupport::writeFile(resolv, newer);
    }
    if (c.fromRecord)
      core::undoRecordedRoutes(reported);
    else
      sw.deactivate();
    EXPECT_EQ(routes("-4"), before);
    EXPECT_EQ(std::filesystem::is_symlink(resolv), c.newerIsLink);
    EXPECT_EQ(testsupport::readFile(resolv), newer);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty())
      EXPECT_NE(lines[0].find("tun: " + resolv + " was changed while TUN mode was on"), std::string::npos) << lines[0];
  }
  base::stdlog().setSink({});
}
