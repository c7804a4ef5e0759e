// The macOS route, DNS and adapter command sequences and the runner's state machine, checked with
// recording stand-ins of route, networksetup and ifconfig.
#include <gtest/gtest.h>

#include "core/tunroute/route_switch.h"
#include "core/tunroute/runner.h"
#include "tests/core/tunroute/fake_tools.h"

namespace {

using tunroutetest::FakeTools;
using Calls = std::vector<std::string>;

// The heading line and the service marked with an asterisk must both be skipped, which leaves
// Wi-Fi and Ethernet.
const char* kServices = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Off\nEthernet\n";
// The space after the gateway address is deliberate: it must not end up in the route command.
const char* kGatewayReply =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1 \n  interface: en0\n";

// A runner over the real macOS route switch, with a count of how often its device was closed.
// Create the FakeTools first: the commands are found through PATH, and the fakes then outlive the
// runner, whose destructor may still run some. The close callback holds this object's address, so
// don't move a Runner.
struct Runner {
  int closed = 0;
  std::unique_ptr<core::TunRunner> runner;
  explicit Runner(std::vector<std::string> bypass) {
    core::RouteTarget target{"utun7", bypass};
    runner = std::make_unique<core::TunRunner>("utun7", bypass, core::makeDarwinRouteSwitch(target),
                                               [this] { ++closed; });
  }
};

// Every service's servers are read before the first one is changed, so the state to restore is
// complete by then.
const Calls kDnsOn = {"networksetup|-listallnetworkservices", "networksetup|-getdnsservers|Wi-Fi",
                      "networksetup|-getdnsservers|Ethernet", "networksetup|-setdnsservers|Wi-Fi|10.111.222.53",
                      "networksetup|-setdnsservers|Ethernet|10.111.222.53"};
// Neither service had servers of its own.
const Calls kDnsOff = {"networksetup|-setdnsservers|Wi-Fi|Empty", "networksetup|-setdnsservers|Ethernet|Empty"};
// Two /1 routes cover all of IPv4 and are more specific than the default route, so they win over
// it without replacing it.
const Calls kHalvesOn = {"route|-n|add|-net|0.0.0.0/1|-interface|utun7",
                         "route|-n|add|-net|128.0.0.0/1|-interface|utun7"};
// The same split for IPv6: ::/1 and 8000::/1 together cover every address.
const Calls kHalves6On = {"route|-n|add|-inet6|-net|::/1|-interface|utun7",
                          "route|-n|add|-inet6|-net|8000::/1|-interface|utun7"};
// Switching off deletes all four halves, whether or not each one could be added.
const Calls kHalvesOff = {
    "route|-n|delete|-net|0.0.0.0/1|-interface|utun7", "route|-n|delete|-net|128.0.0.0/1|-interface|utun7",
    "route|-n|delete|-inet6|-net|::/1|-interface|utun7", "route|-n|delete|-inet6|-net|8000::/1|-interface|utun7"};

// Joins the parts in order. The comparisons are therefore strict about sequence as well as
// content.
Calls join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Only a literal address gets a host route through the old gateway; a host name or an empty node
// yields an empty bypass list and so no host commands.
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
    // The host route goes in before the halves, so the node's own traffic keeps its way out once
    // they capture everything else.
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default"}, c.hostAdd, kHalvesOn, kHalves6On, kDnsOn}));
    r.runner->Deactivate();
    EXPECT_FALSE(r.runner->active());
    // Removal also starts with the halves; the host route is dropped only after them.
    EXPECT_EQ(tools.takeCalls(), join({kHalvesOff, c.hostDelete, kDnsOff}));
  }
}

// A host route needs a next hop. When the gateway query fails, has no gateway line or gives a
// blank one, that step is skipped and activation still succeeds.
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
    // The bypass address is a literal, so the missing host command below is due to the gateway
    // alone.
    Runner r({"203.0.113.9"});
    ASSERT_FALSE(r.runner->Activate());
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default"}, kHalvesOn, kHalves6On, kDnsOn}));
  }
}

TEST(TunRoutesDarwin, HostRouteAndDnsFailuresAreIgnored) {
  // "FAIL" makes the service listing exit with 1, and "-host" refuses the host route.
  FakeTools tools("FAIL", kGatewayReply, false, "-host");
  Runner r({"203.0.113.9"});
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_TRUE(r.runner->active());
  // With no list of services there is nothing to read or set, so DNS ends after the one listing
  // call.
  EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default", "route|-n|add|-host|203.0.113.9|192.168.1.1"},
                                     kHalvesOn,
                                     kHalves6On,
                                     {"networksetup|-listallnetworkservices"}}));
}

TEST(TunRoutesDarwin, AFailedHalfSpaceRouteStopsTheRunner) {
  struct Case {
    std::string failOn;
    // The fake logs a call before refusing it, so the failing command is included. A failure of
    // the first half means that the second is not tried.
    Calls attempted;
  } cases[] = {
      {"0.0.0.0/1", {"route|-n|add|-net|0.0.0.0/1|-interface|utun7"}},
      {"128.0.0.0/1", kHalvesOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    FakeTools tools(kServices, kGatewayReply, false, c.failOn);
    Runner r({});
    // Sets up the adapter, then activates. An error in either step stops the runner and closes the
    // device.
    auto err = core::bringUp(*r.runner, core::configureAdapterDarwin);
    ASSERT_TRUE(err);
    // The fake prints its refusal with spaces around it; the message holds the trimmed text, then
    // the exit status.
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
  // Of the commands used here only the ifconfig call contains "netmask", so nothing else is
  // refused.
  FakeTools tools(kServices, kGatewayReply, false, "netmask");
  Runner r({"203.0.113.9"});
  auto err = core::bringUp(*r.runner, core::configureAdapterDarwin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "configure adapter: ifconfig: refused: exit status 1");
  EXPECT_TRUE(r.runner->stopped());
  EXPECT_EQ(r.closed, 1);
  // A single call in the log: not even the gateway was asked for.
  EXPECT_EQ(tools.takeCalls(), Calls{"ifconfig|utun7|inet|10.111.222.1|10.111.222.1|netmask|255.255.255.0|up"});
}

// Follows the runner through its states. Repeating a call in a state it has already reached must
// run no command, and the device is closed once, by the first Stop.
TEST(TunRoutesDarwin, ActivateTwiceRunsOnceDeactivateWhenInactiveRunsNothingStopOnce) {
  FakeTools tools(kServices, kGatewayReply, false);
  Runner r({});
  r.runner->Deactivate();
  EXPECT_TRUE(tools.takeCalls().empty());
  ASSERT_FALSE(r.runner->Activate());
  // One gateway query, four halves and five DNS calls; the empty bypass list adds no host route.
  EXPECT_EQ(tools.takeCalls().size(), 1u + 4u + 5u);
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_TRUE(tools.takeCalls().empty());
  // Off and on again: the device stays, the routes come back.
  r.runner->Deactivate();
  // Four halves removed and two services reset.
  EXPECT_EQ(tools.takeCalls().size(), 4u + 2u);
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_EQ(tools.takeCalls().size(), 1u + 4u + 5u);
  EXPECT_EQ(r.closed, 0);
  r.runner->Stop();
  EXPECT_EQ(tools.takeCalls().size(), 4u + 2u);  // the stop deactivates
  r.runner->Stop();
  r.runner.reset();  // and the destructor does not stop again
  EXPECT_TRUE(tools.takeCalls().empty());
  EXPECT_EQ(r.closed, 1);
}

// The word must start its line, leading spaces aside, and the first match wins. A scope such as
// %en0 stays part of the address, and text without a match gives an empty string.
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

// The whole text has to be an address. A short form such as 1.2.3, brackets or a port disqualify
// it, and an accepted address keeps its spelling.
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
  // Forgets the activation's calls so that the next comparison sees only the move.
  tools.takeCalls();
  r.runner->followGateway({"10.0.0.1", "en1"});
  // The delete names no gateway, only the destination. Run after the add, it could take away the
  // new route instead of the old one.
  EXPECT_EQ(tools.takeCalls(), (Calls{"route|-n|delete|-host|203.0.113.9", "route|-n|add|-host|203.0.113.9|10.0.0.1"}));
  r.runner->followGateway({"", ""});  // no gateway now: the old route goes, none comes
  EXPECT_EQ(tools.takeCalls(), (Calls{"route|-n|delete|-host|203.0.113.9"}));
}

// A user who typed their own DNS servers gets them back when TUN mode ends, however it ends:
// each service's servers are read, and put in the undo record, before the tunnel's replace them.
// "Empty" only where a service had none; a service whose servers cannot be read is left alone.
TEST(TunRoutesDarwin, EachServiceGetsItsOwnDnsServersBack) {
  // What each service reports. "Broken" has no entry because reading it is made to fail below.
  const std::map<std::string, std::string> own = {
      {"Wi-Fi", "1.1.1.1\n2606:4700:4700::1111\n"},
      {"Ethernet", "There aren't any DNS Servers set on Ethernet.\n"},
      {"Office LAN", "10.111.222.53\n192.168.7.1\n"},  // ours, left by a run that could not clean up
  };
  // "Office LAN" contains a space, so the name must reach the tool as one argument.
  const char* services =
      "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\nOffice LAN\nBroken\n";
  // "Broken" is read but never set: without its old servers a change could not be undone.
  const Calls dnsOn = {"networksetup|-listallnetworkservices",
                       "networksetup|-getdnsservers|Wi-Fi",
                       "networksetup|-getdnsservers|Ethernet",
                       "networksetup|-getdnsservers|Office LAN",
                       "networksetup|-getdnsservers|Broken",
                       "networksetup|-setdnsservers|Wi-Fi|10.111.222.53",
                       "networksetup|-setdnsservers|Ethernet|10.111.222.53",
                       "networksetup|-setdnsservers|Office LAN|10.111.222.53"};
  const Calls dnsOff = {"networksetup|-setdnsservers|Wi-Fi|1.1.1.1|2606:4700:4700::1111",
                        "networksetup|-setdnsservers|Ethernet|Empty",
                        "networksetup|-setdnsservers|Office LAN|192.168.7.1"};
  // Both ways of undoing must run exactly the same commands.
  for (bool fromRecord : {false, true}) {
    SCOPED_TRACE(fromRecord ? "undone from the record (as by the watcher)" : "switched off");
    // The fake matches against its arguments joined by spaces, so this text refuses the read for
    // "Broken" alone.
    FakeTools tools(services, kGatewayReply, false, "-getdnsservers Broken", own);
    auto sw = core::makeDarwinRouteSwitch({"utun7", {}});
    wire::Json reported;
    // Writes the record out as text and parses it again, as another process would receive it. Each
    // report replaces the last, so the newest is the one undone.
    sw->setUndoSink([&reported](const wire::Json& r) { reported = wire::parse(wire::dump(r)).value(); });
    ASSERT_FALSE(sw->activate());
    EXPECT_EQ(tools.takeCalls(), join({{"route|-n|get|default"}, kHalvesOn, kHalves6On, dnsOn}));
    if (fromRecord)
      core::undoRecordedRoutes(reported);
    else
      sw->deactivate();
    EXPECT_EQ(tools.takeCalls(), join({kHalvesOff, dnsOff}));
  }
}

// A record written by an earlier version holds no servers: its undo empties every service's.
TEST(TunRoutesDarwin, ARecordWithoutServersEmptiesEveryService) {
  FakeTools tools(kServices, kGatewayReply, false);
  core::undoRecordedRoutes(wire::Json{{"system", "darwin"}, {"device", "utun7"}, {"bypass", wire::Json::array()}});
  // With no service names in the record, the undo has to list the services first; the disabled one
  // is still left out.
  EXPECT_EQ(tools.takeCalls(), join({kHalvesOff, {"networksetup|-listallnetworkservices"}, kDnsOff}));
}

// Only lines that are addresses count, so the sentence for "none set" and error text both give an
// empty list. The tunnel's own server is dropped as well.
TEST(TunRoutesDarwin, DnsServerParsing) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
      {"1.1.1.1\n8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
      {" 2001:db8::53 \n", {"2001:db8::53"}},
      {"10.111.222.53\n", {}},
      {"** Error: The parameters were not valid.\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parseDarwinDnsServers(c.text), c.want) << c.text;
}

// IPv6 goes into the device too, so it cannot leave past the tunnel. A system that refuses the
// IPv6 routes (no IPv6 there to leak) still gets the IPv4 ones and DNS; the off sequence removes
// them whatever happened, as does the watcher from the record.
TEST(TunRoutesDarwin, IPv6HalvesGoOnAndOffAndTheirFailureIsNotFatal) {
  // The text occurs in both the add and the delete of ::/1, but not in those of 8000::/1, so that
  // removal is refused too.
  FakeTools tools(kServices, kGatewayReply, false, "-inet6 -net ::/1");
  Runner r({});
  ASSERT_FALSE(r.runner->Activate());
  EXPECT_TRUE(r.runner->active());
  // After ::/1 is refused the other IPv6 half is not attempted, and the sequence goes on to DNS.
  EXPECT_EQ(tools.takeCalls(),
            join({{"route|-n|get|default"}, kHalvesOn, {"route|-n|add|-inet6|-net|::/1|-interface|utun7"}, kDnsOn}));
  r.runner->Deactivate();
  // All four deletes and the DNS reset still run, although one delete fails and 8000::/1 was never
  // added.
  EXPECT_EQ(tools.takeCalls(), join({kHalvesOff, kDnsOff}));
}
