/*
 * Opens a macOS routing socket and turns the bytes read from it into events. A buffer may hold
 * several messages, so the parser steps from one to the next by the length each carries. Route
 * changes are decoded from the addresses behind their header, address changes yield just an
 * interface name, and whatever stays Other is dropped.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "platform/route_events.h"

namespace platform {

namespace {

// Gives an empty name for index 0 or when the index no longer matches an interface.
std::string nameOf(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || !::if_indextoname(index, name)) return {};
  return name;
}

// Addresses after a routing message's header are padded to four bytes; an empty one takes four.
size_t paddedLength(const sockaddr* sa) {
  size_t len = sa->sa_len;
  // Rounds up to a multiple of four: 5 and 7 become 8, while 16 stays 16.
  return len == 0 ? sizeof(uint32_t) : ((len + sizeof(uint32_t) - 1) & ~(sizeof(uint32_t) - 1));
}

// A route message: its interface, its IPv4 destination and prefix. IPv6 routes give Other.
RouteEvent routeEvent(const rt_msghdr* rtm, const uint8_t* end) {
  RouteEvent ev;
  ev.kind = RouteEvent::Kind::Route;
  ev.ifName = nameOf(rtm->rtm_index);
  const auto* p = reinterpret_cast<const uint8_t*>(rtm + 1);
  for (int i = 0; i < RTAX_MAX; ++i) {
    // Addresses are packed in RTAX order and only those with their bit set are present, so an
    // absent one must not advance p, while a present but unused one must.
    if (!(rtm->rtm_addrs & (1 << i))) continue;
    if (p + sizeof(sockaddr) > end) break;
    const auto* sa = reinterpret_cast<const sockaddr*>(p);
    if (i == RTAX_DST) {
      if (sa->sa_family != AF_INET) return RouteEvent{};
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      ev.dst = text;
    } else if (i == RTAX_NETMASK) {
      // A mask may be cut short after its last non-zero byte; its address starts at byte 4.
      int bits = 0;
      for (size_t b = 4; b < sa->sa_len && b < 8; ++b) bits += std::popcount(static_cast<unsigned>(p[b]));
      ev.prefixLen = bits;
    }
    p += paddedLength(sa);
  }
  // A host route stands for a single address, whatever mask was or was not sent.
  if (rtm->rtm_flags & RTF_HOST) ev.prefixLen = 32;
  return ev;
}

}  // namespace

std::vector<RouteEvent> parseRouteMessages(std::span<const uint8_t> buf) {
  std::vector<RouteEvent> out;
  size_t off = 0;
  while (off + sizeof(rt_msghdr) <= buf.size()) {
    const auto* rtm = reinterpret_cast<const rt_msghdr*>(buf.data() + off);
    // A zero length would keep the loop in place forever, and one past the buffer cannot be read;
    // either ends parsing but keeps the events found so far.
    if (rtm->rtm_msglen == 0 || off + rtm->rtm_msglen > buf.size()) break;
    const uint8_t* end = buf.data() + off + rtm->rtm_msglen;
    RouteEvent ev;
    // A message of another version is stepped over, since its layout may differ.
    if (rtm->rtm_version == RTM_VERSION) {
      switch (rtm->rtm_type) {
        case RTM_ADD:
        case RTM_DELETE:
        case RTM_CHANGE:
          ev = routeEvent(rtm, end);
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          ev.kind = RouteEvent::Kind::Address;
          // Address messages have their own header, which shares only the leading length, version
          // and type fields with rt_msghdr.
          ev.ifName = nameOf(reinterpret_cast<const ifa_msghdr*>(rtm)->ifam_index);
          break;
        default:
          break;
      }
    }
    if (ev.kind != RouteEvent::Kind::Other) out.push_back(std::move(ev));
    off += rtm->rtm_msglen;
  }
  return out;
}

base::Result<RouteEventSocket> RouteEventSocket::open() {
  // The protocol argument limits the socket to IPv4 messages.
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_INET);
  if (fd < 0) return base::errorf("route messages: %s", std::strerror(errno));
  // s owns the descriptor from here, so the error return below closes it too.
  RouteEventSocket s(fd);
  // readEvents reads until the socket would block, so it must be non-blocking.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return base::errorf("route messages: %s", std::strerror(errno));
  return s;
}

}  // namespace platform
