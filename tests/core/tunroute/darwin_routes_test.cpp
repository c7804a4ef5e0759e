// The macOS route, DNS and adapter command sequences and the runner's state machine, checked with
// recording stand-ins of route, networksetup and ifconfig.
#include <gtest/gtest.h>

#include "core/tunroute/route_switch.h"
#include "core/tunroute/runner.h"
#include "tests/core/tunroute/fake_tools.h"

namespace {

using tunroutetest::FakeTools;
using Calls = std::vector<std::string>;

const char* kServices = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Off\nEthernet\n";
const char* kGatewayReply =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1 \n  interface: en0\n";

struct Runner {
  int closed = 0;
  std::unique_ptr<core::TunRunner> runner;
  explicit Runner(std::vector<std::string> bypass) {
    core::RouteTarget target{"utun7", bypass};
    runner = std::make_unique<core::TunRunner>("utun7", bypass, core::makeDarwinRouteSwitch(target),
                                               [this] { ++closed; });
  }
};

const Calls kDnsOn = {"networksetup|-listallnetworkservices", "networksetup|-setdnsservers|Wi-Fi|10.111.222.53",
                      "networksetup|-setdnsservers|Ethernet|10.111.222.53"};
const Calls kHalvesOn = {"route|-n|add|-net|0.0.0.0/1|-interface|utun7",
                         "route|-n|add|-net|128.0.0.0/1|-interface|utun7"};

Calls join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(TunRoutesDarwin, LiteralNodeGetsAHostRouteThatDeactivationRemoves) {
  struct Case {
    std::string node;
    Calls hostAdd, hostDelete;
  } cases[] = {
      {"203.0.113.9", {"route|-n|add|-host|203.0.113.9|192.168.1.1"}, {"route|-n|delete|-host|203.0.113.9"}},
      {"2001:db8::7", {"route|-n|add|-host|2001:db8::7|192.168.1.1"}, {"route|-n|delete|-host|2001:db8::7"}},
      {"node.example.com", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    FakeTools tools(kServices, kGatewayReply, false);
    Runner r(core::tunBypassIPs(c.node));
    ASSERT_FALSE(r.runner->Activate());
    EXPECT_TRUE(r.runner->active());
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default"}, c.hostAdd, kHalvesOn, kDnsOn}));
    r.runner->Deactivate();
    EXPECT_FALSE(r.runner->active());
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|delete|-net|0.0.0.0/1|-interface|utun7",
                                        "route|-n|delete|-net|128.0.0.0/1|-interface|utun7"},
                                       c.hostDelete,
                                       {"networksetup|-listallnetworkservices",
                                        "networksetup|-setdnsservers|Wi-Fi|Empty",
                                        "networksetup|-setdnsservers|Ethernet|Empty"}}));
  }
}

TEST(TunRoutesDarwin, WithoutAGatewayHalvesAndDnsStillGoOn) {
  struct Case {
    const char* name;
    std::string reply;
    bool fails;
  } cases[] = {
      {"query fails", "route: not in table\n", true},
      {"no gateway line", "   route to: default\n  interface: en0\n", false},
      {"empty gateway", "gateway:   \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools(kServices, c.reply, c.fails);
    Runner r({"203.0.113.9"});
    ASSERT_FALSE(r.runner->Activate());
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default"}, kHalvesOn, kDnsOn}));
  }
}

TEST(TunRoutesDarwin, HostRouteAndDnsFailuresAreIgnored) {
  FakeTools tools("FAIL", kGatewayReply, false, "-host");
  Runner r({"203.0.113.9"});
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_TRUE(r.runner->active());
  EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default", "route|-n|add|-host|203.0.113.9|192.168.1.1"},
                                     kHalvesOn,
                                     {"networksetup|-listallnetworkservices"}}));
}

TEST(TunRoutesDarwin, AFailedHalfSpaceRouteStopsTheRunner) {
  struct Case {
    std::string failOn;
    Calls attempted;
  } cases[] = {
      {"0.0.0.0/1", {"route|-n|add|-net|0.0.0.0/1|-interface|utun7"}},
      {"128.0.0.0/1", kHalvesOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    FakeTools tools(kServices, kGatewayReply, false, c.failOn);
    Runner r({});
    auto err = core::bringUp(*r.runner, core::configureAdapterDarwin);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "configure adapter routes: route: refused: exit status 1");
    EXPECT_TRUE(r.runner->stopped());
    EXPECT_FALSE(r.runner->active());
    EXPECT_EQ(r.closed, 1);
    // Inactive, so the stop runs no removal.
    EXPECT_EQ(tools.takeCalls(),
              join({{"ifconfig|utun7|inet|10.111.222.1|10.111.222.1|netmask|255.255.255.0|up", "route|-n|get|default"},
                    c.attempted}));
  }
}

TEST(TunRoutesDarwin, AFailedAdapterSetUpStopsBeforeAnyRoute) {
  FakeTools tools(kServices, kGatewayReply, false, "netmask");
  Runner r({"203.0.113.9"});
  auto err = core::bringUp(*r.runner, core::configureAdapterDarwin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "configure adapter: ifconfig: refused: exit status 1");
  EXPECT_TRUE(r.runner->stopped());
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(tools.takeCalls(), Calls{"ifconfig|utun7|inet|10.111.222.1|10.111.222.1|netmask|255.255.255.0|up"});
}

TEST(TunRoutesDarwin, ActivateTwiceRunsOnceDeactivateWhenInactiveRunsNothingStopOnce) {
  FakeTools tools(kServices, kGatewayReply, false);
  Runner r({});
  r.runner->Deactivate();
  EXPECT_TRUE(tools.takeCalls().empty());
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_EQ(tools.takeCalls().size(), 1u + 2u + 3u);
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_TRUE(tools.takeCalls().empty());
  // Off and on again: the device stays, the routes come back.
  r.runner->Deactivate();
  EXPECT_EQ(tools.takeCalls().size(), 2u + 3u);
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_EQ(tools.takeCalls().size(), 1u + 2u + 3u);
  EXPECT_EQ(r.closed, 0);
  r.runner->Stop();
  EXPECT_EQ(tools.takeCalls().size(), 2u + 3u);  // the stop deactivates
  r.runner->Stop();
  r.runner.reset();  // and the destructor does not stop again
  EXPECT_TRUE(tools.takeCalls().empty());
  EXPECT_EQ(r.closed, 1);
}

TEST(TunRoutesDarwin, GatewayParsing) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {kGatewayReply, "192.168.1.1"},
      {"gateway: fe80::1%en0\ngateway: 10.0.0.1\n", "fe80::1%en0"},
      {"  gateway:10.0.0.1", "10.0.0.1"},
      {"destination: default\n", ""},
      {"", ""},
      {"the gateway: 1.2.3.4\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parseDarwinGateway(c.text), c.want) << c.text;
}

TEST(TunRoutesDarwin, BypassListHoldsOnlyLiteralAddresses) {
  struct Case {
    std::string node;
    std::vector<std::string> want;
  } cases[] = {
      {"203.0.113.9", {"203.0.113.9"}}, {"2001:db8::7", {"2001:db8::7"}}, {"::ffff:1.2.3.4", {"::ffff:1.2.3.4"}},
      {"node.example.com", {}},         {"", {}},                         {"1.2.3", {}},
      {"[2001:db8::7]", {}},            {"1.2.3.4:443", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::tunBypassIPs(c.node), c.want) << c.node;
}

TEST(TunRoutesDarwin, ANewGatewayMovesTheHostRoutesOnlyWhileActive) {
  FakeTools tools(kServices, kGatewayReply, false);
  Runner r({"203.0.113.9"});
  r.runner->followGateway({"10.0.0.1", "en1"});  // inactive: a later Activate reads the gateway itself
  EXPECT_EQ(tools.takeCalls(), Calls{});
  ASSERT_FALSE(r.runner->Activate());
  tools.takeCalls();
  r.runner->followGateway({"10.0.0.1", "en1"});
  EXPECT_EQ(tools.takeCalls(), (Calls{"route|-n|delete|-host|203.0.113.9", "route|-n|add|-host|203.0.113.9|10.0.0.1"}));
  r.runner->followGateway({"", ""});  // no gateway now: the old route goes, none comes
  EXPECT_EQ(tools.takeCalls(), (Calls{"route|-n|delete|-host|203.0.113.9"}));
}
