/*
 * Turns rtnetlink messages into RouteEvents. parseRouteMessages walks a buffer message by message
 * and hands route and address changes to routeEvent or addressEvent, which leave kind at Other for
 * what is to be skipped, so that only recognised events reach the result. RouteEventSocket::open
 * makes the non-blocking socket, subscribed to the IPv4 route and address groups, that delivers
 * such messages.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "platform/route_events.h"

namespace platform {

namespace {

std::string nameOf(int index) {
  char name[IF_NAMESIZE] = {};
  // An interface already gone when its message is read has no name left; the result is then empty.
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name)) return {};
  return name;
}

RouteEvent routeEvent(const nlmsghdr* h) {
  RouteEvent ev;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The length is checked first, so that no rtmsg field is read beyond a short message.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)) || rt->rtm_family != AF_INET) return ev;
  // rtm_table has only 8 bits; a table number above 255 comes in RTA_TABLE, which therefore
  // overrides it below.
  unsigned table = rt->rtm_table;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      uint32_t t = 0;
      std::memcpy(&t, RTA_DATA(a), sizeof t);
      table = t;
    } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int index = 0;
      std::memcpy(&index, RTA_DATA(a), sizeof index);
      ev.ifName = nameOf(index);
    } else if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text);
      ev.dst = text;
    }
  }
  // The local and broadcast routes that come with every address live in other tables.
  if (table != RT_TABLE_MAIN) return RouteEvent{};
  ev.kind = RouteEvent::Kind::Route;
  ev.prefixLen = rt->rtm_dst_len;
  // A default route carries no RTA_DST: an empty destination with length 0 becomes 0.0.0.0.
  if (ev.dst.empty() && ev.prefixLen == 0) ev.dst = "0.0.0.0";
  return ev;
}

RouteEvent addressEvent(const nlmsghdr* h) {
  RouteEvent ev;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)) || ifa->ifa_family != AF_INET) return ev;
  ev.kind = RouteEvent::Kind::Address;
  ev.ifName = nameOf(static_cast<int>(ifa->ifa_index));
  return ev;
}

}  // namespace

std::vector<RouteEvent> parseRouteMessages(std::span<const uint8_t> buf) {
  std::vector<RouteEvent> out;
  // NLMSG_OK and NLMSG_NEXT written out: the macros compare the message's unsigned length with a
  // signed remainder, which clang rejects as a sign comparison.
  size_t off = 0;
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > buf.size() - off) break;
    // A last message of 30 bytes aligns to 32, but with 30 left off moves by 30: past the end, the
    // unsigned subtraction in the loop condition would wrap.
    off += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), buf.size() - off);
    RouteEvent ev;
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        ev = routeEvent(h);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        ev = addressEvent(h);
        break;
      default:
        continue;
    }
    if (ev.kind != RouteEvent::Kind::Other) out.push_back(std::move(ev));
  }
  return out;
}

base::Result<RouteEventSocket> RouteEventSocket::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::errorf("route messages: %s", std::strerror(errno));
  // From here s owns fd, so a failed bind closes it on return, after the error text has been made
  // from errno.
  RouteEventSocket s(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::errorf("route messages: %s", std::strerror(errno));
  return s;
}

}  // namespace platform
