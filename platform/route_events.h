// The system's routing messages, as far as TUN mode's network watcher needs them: a socket that
// reports changes of IPv4 routes and interface addresses, and what each message was about.
// Linux: a netlink socket (RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR); macOS: a PF_ROUTE socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace platform {

struct RouteEvent {
  enum class Kind { Route, Address, Other };
  Kind kind = Kind::Other;
  std::string ifName;  // the interface the route or address is on; empty when unknown
  std::string dst;     // a route's destination address; empty when unknown or not a route
  int prefixLen = -1;  // a route's destination prefix length; -1 when unknown or not a route
  bool operator==(const RouteEvent&) const = default;
};

class RouteEventSocket {
 public:
  // Opens a non-blocking socket subscribed to IPv4 route and address changes. Fails with
  // "route messages: <system error>".
  static base::Result<RouteEventSocket> open();

  RouteEventSocket(RouteEventSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RouteEventSocket& operator=(RouteEventSocket&& other) noexcept;
  RouteEventSocket(const RouteEventSocket&) = delete;
  RouteEventSocket& operator=(const RouteEventSocket&) = delete;
  ~RouteEventSocket();  // closes

  int fd() const { return fd_; }
  // Reads every message waiting and returns what they were about; an empty list when nothing
  // waits. A read error other than "nothing waiting" is returned (a lost message, for one, is
  // reported as an Other event so the caller still looks again).
  base::Result<std::vector<RouteEvent>> readEvents();

 private:
  explicit RouteEventSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The events in one buffer of routing messages as the system's socket delivers them (exposed
// for tests). Messages of other kinds, and routes outside the main table, are left out.
std::vector<RouteEvent> parseRouteMessages(std::span<const uint8_t> buf);

}  // namespace platform
