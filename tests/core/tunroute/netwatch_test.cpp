// The network watcher's decisions: which routing messages can matter, whether a new physical
// path calls for moving routes and bindings, which address the path binds to, and when a burst
// of messages has settled. Plus the Linux parser over hand-built netlink messages.
#include "core/tunroute/netwatch.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/core/tunroute/interface_addresses.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace {

using platform::RouteEvent;
using Kind = platform::RouteEvent::Kind;

using tunroutetest::v4;

}  // namespace

// The table leans towards true: lost messages, a vanished default route and another TUN device all
// count. Ignored are events on the tunnel's own interface and half-space routes of unknown
// interface, because the two /1 routes of a family together cover its whole address space without
// being a new network.
TEST(NetWatch, WhichMessagesMayChangeThePhysicalPath) {
  struct Case {
    const char* name;
    RouteEvent ev;
    bool relevant;
  } cases[] = {
      {"new default route", {Kind::Route, "wlan0", "0.0.0.0", 0}, true},
      {"default route gone, interface unknown", {Kind::Route, "", "0.0.0.0", 0}, true},
      {"address on the physical interface", {Kind::Address, "wlan0", "", -1}, true},
      {"subnet route of a new network", {Kind::Route, "eth0", "192.168.5.0", 24}, true},
      {"lost messages", {Kind::Other, "", "", -1}, true},
      {"the tunnel's own first half-space route", {Kind::Route, "dvtun0", "0.0.0.0", 1}, false},
      {"the tunnel's own second half-space route", {Kind::Route, "dvtun0", "128.0.0.0", 1}, false},
      {"a half-space route of unknown interface", {Kind::Route, "", "128.0.0.0", 1}, false},
      {"an IPv6 half-space route of unknown interface", {Kind::Route, "", "8000::", 1}, false},
      {"the other IPv6 half", {Kind::Route, "", "::", 1}, false},
      {"the tunnel's subnet route", {Kind::Route, "dvtun0", "10.111.222.0", 24}, false},
      {"the tunnel's address", {Kind::Address, "dvtun0", "", -1}, false},
      {"another TUN device's address", {Kind::Address, "dvtun1", "", -1}, true},
      {"a /1 that is not a half space", {Kind::Route, "eth0", "64.0.0.0", 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::mayChangePhysicalPath(c.ev, "dvtun0"), c.relevant) << c.name;
  }
}

TEST(NetWatch, JudgingANewPhysicalPath) {
  // Members in order are the address, its interface, the gateway and the gateway's interface. A
  // difference in the gateway alone, .1 against .254, is enough for Changed.
  const core::PhysicalPath home{"192.168.1.20", "wlan0", "192.168.1.1", "wlan0"};
  struct Case {
    const char* name;
    core::PhysicalPath now;
    core::PathVerdict want;
  } cases[] = {
      {"nothing changed", home, core::PathVerdict::Same},
      {"another Wi-Fi", {"10.0.0.7", "wlan0", "10.0.0.1", "wlan0"}, core::PathVerdict::Changed},
      {"cable plugged in", {"172.16.3.4", "eth0", "172.16.3.1", "eth0"}, core::PathVerdict::Changed},
      {"same address, new gateway", {"192.168.1.20", "wlan0", "192.168.1.254", "wlan0"}, core::PathVerdict::Changed},
      {"same address on another interface",
       {"192.168.1.20", "eth0", "192.168.1.1", "eth0"},
       core::PathVerdict::Changed},
      {"no address", {"", "", "192.168.1.1", "wlan0"}, core::PathVerdict::Lost},
      {"address but no default route yet", {"10.0.0.7", "wlan0", "", ""}, core::PathVerdict::Lost},
      {"nothing at all", {}, core::PathVerdict::Lost},
  };
  for (const auto& c : cases) EXPECT_EQ(core::judgePathChange(home, c.now), c.want) << c.name;
}

TEST(NetWatch, ThePathBindsToTheDefaultRoutesInterface) {
  using List = std::vector<core::InterfaceAddress>;
  struct Case {
    const char* name;
    List addrs;
    std::string gw, gwDev;
    std::string wantIP, wantIf;
  } cases[] = {
      {"default route's interface over the first listed",
       {v4("eth0", 2, "172.16.3.4"), v4("wlan0", 3, "10.0.0.7")},
       "10.0.0.1",
       "wlan0",
       "10.0.0.7",
       "wlan0"},
      {"default route's interface without a usable address: first usable",
       {v4("eth0", 2, "172.16.3.4"), v4("wlan0", 3, "169.254.3.3")},
       "10.0.0.1",
       "wlan0",
       "172.16.3.4",
       "eth0"},
      {"no default route: first usable",
       {v4("utun4", 9, "10.8.0.2"), v4("eth0", 2, "172.16.3.4")},
       "",
       "",
       "172.16.3.4",
       "eth0"},
      {"a down interface is never chosen", {v4("wlan0", 3, "10.0.0.7", false)}, "10.0.0.1", "wlan0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = core::choosePhysicalPath(c.addrs, c.gw, c.gwDev);
    EXPECT_EQ(p.ip, c.wantIP);
    EXPECT_EQ(p.ifName, c.wantIf);
    // The gateway and its device come back as passed in, even when the address was taken from
    // another interface or none was found, so a path can pair eth0's address with a gateway on
    // wlan0.
    EXPECT_EQ(p.gateway, c.gw);
    EXPECT_EQ(p.gatewayDev, c.gwDev);
  }
  EXPECT_EQ(core::describePath({"10.0.0.7", "wlan0", "10.0.0.1", "wlan0"}), "10.0.0.7 on wlan0 via 10.0.0.1");
  EXPECT_EQ(core::describePath({"10.0.0.7", "wlan0", "", ""}), "10.0.0.7 on wlan0, no gateway");
  EXPECT_EQ(core::describePath({}), "no address, no gateway");
}

// The result is the earlier of the last message plus 300 ms and the first message plus 2000 ms. A
// last message at 1900 ms would give 2200 ms and is cut to 2000 ms; one at 5000 ms gives a time
// that has already passed.
TEST(NetWatch, ABurstSettlesWhenQuietOrAtItsLimit) {
  using namespace std::chrono_literals;
  // A fixed instant instead of the current time keeps the expected values exact.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::chrono::milliseconds lastAfterFirst, wantAfterFirst;
  } cases[] = {
      {"one message", 0ms, 300ms},
      {"messages for a while", 1000ms, 1300ms},
      {"a burst that goes on", 1900ms, 2000ms},
      {"a burst far past the limit", 5000ms, 2000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(core::settleTime(t0, t0 + c.lastAfterFirst), t0 + c.wantAfterFirst) << c.name;
}

#ifdef __linux__
namespace {

// Appends one netlink message of `type` with `body` and attributes (type, 4-byte value).
void appendMessage(std::vector<uint8_t>& buf, uint16_t type, const void* body, size_t bodyLen,
                   std::vector<std::pair<uint16_t, uint32_t>> attrs) {
  size_t start = buf.size();
  // The length covers header, body and attributes: a 12-byte rtmsg with two attributes gives 16 +
  // 12 + 2 * 8 = 44.
  size_t len = NLMSG_LENGTH(bodyLen) + attrs.size() * RTA_SPACE(4);
  // Growing the buffer may move it, so the pointers below are taken afterwards from the offset.
  // The new bytes are zero, which also fills the header fields not set here.
  buf.resize(start + NLMSG_ALIGN(len));
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + start);
  h->nlmsg_len = static_cast<uint32_t>(len);
  h->nlmsg_type = type;
  std::memcpy(NLMSG_DATA(h), body, bodyLen);
  auto* a = reinterpret_cast<rtattr*>(buf.data() + start + NLMSG_LENGTH(bodyLen));
  for (auto [t, v] : attrs) {
    a->rta_len = RTA_LENGTH(4);
    a->rta_type = t;
    // The value goes in as it lies in memory: addresses from addr() are already in network byte
    // order, while interface indexes and table numbers stay in host order.
    std::memcpy(RTA_DATA(a), &v, 4);
    a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(a) + RTA_SPACE(4));
  }
}

uint32_t addr(const char* ip) {
  uint32_t v = 0;
  ::inet_pton(AF_INET, ip, &v);
  return v;
}

}  // namespace

TEST(NetWatch, NetlinkMessagesAreReadIntoEvents) {
  const uint32_t lo = 1;  // the loopback interface has index 1 in every namespace
  std::vector<uint8_t> buf;
  rtmsg half{};
  half.rtm_family = AF_INET;
  half.rtm_dst_len = 1;
  half.rtm_table = RT_TABLE_MAIN;
  appendMessage(buf, RTM_NEWROUTE, &half, sizeof half, {{RTA_DST, addr("128.0.0.0")}, {RTA_OIF, lo}});
  rtmsg local = half;  // the local table's routes come with every address: left out
  local.rtm_table = RT_TABLE_LOCAL;
  local.rtm_dst_len = 32;
  appendMessage(buf, RTM_NEWROUTE, &local, sizeof local, {{RTA_DST, addr("10.0.0.7")}, {RTA_OIF, lo}});
  rtmsg def{};
  def.rtm_family = AF_INET;
  def.rtm_table = RT_TABLE_UNSPEC;  // a table number above 255 travels in RTA_TABLE
  appendMessage(buf, RTM_DELROUTE, &def, sizeof def, {{RTA_TABLE, RT_TABLE_MAIN}, {RTA_GATEWAY, addr("10.0.0.1")}});
  rtmsg v6{};
  v6.rtm_family = AF_INET6;
  v6.rtm_table = RT_TABLE_MAIN;
  appendMessage(buf, RTM_NEWROUTE, &v6, sizeof v6, {});
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_index = lo;
  appendMessage(buf, RTM_DELADDR, &ifa, sizeof ifa, {});
  appendMessage(buf, NLMSG_NOOP, &ifa, sizeof ifa, {});

  auto evs = platform::parseRouteMessages(buf);
  // Six messages give three events, in buffer order. The local-table route, the IPv6 route and the
  // no-op leave none, and the address event gets its name from the index in the message body.
  std::vector<RouteEvent> want{
      {Kind::Route, "lo", "128.0.0.0", 1}, {Kind::Route, "", "0.0.0.0", 0}, {Kind::Address, "lo", "", -1}};
  EXPECT_EQ(evs, want);
}
#endif
