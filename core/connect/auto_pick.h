// The automatic choice among the account's usable nodes: every candidate is probed with one TCP
// connection, at most kMaxProbesInFlight at a time, and the results, taken in the order they
// arrive, decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/net/asio.h"
#include "lib/net/bind_target.h"
#include "lib/net/event.h"
#include "lib/protocol/node.h"

namespace core {

// The longest a probe waits for its connection.
inline constexpr std::chrono::seconds kProbeTimeout{3};
// The most probes open at once: each holds a socket, and the service's list may be long; the
// proxies must keep the descriptors they need whatever the list holds.
inline constexpr size_t kMaxProbesInFlight = 64;

// One probe: the time from just before the dial to the connection's success; nullopt when it
// failed. It ends early (a failure) when `cancel` fires. A coroutine on the network loop.
using NodeProbe =
    std::function<net::Task<std::optional<net::Clock::duration>>(protocol::NodeDescriptor node, net::EventPtr cancel)>;

// The real probe: a TCP connection to the node's probeTarget within kProbeTimeout, closed at once.
net::Task<std::optional<net::Clock::duration>> probeNodeTcp(protocol::NodeDescriptor node, net::EventPtr cancel);
// The same with the socket leaving from `bind` (none: wherever the system picks).
net::Task<std::optional<net::Clock::duration>> probeNodeTcpFrom(protocol::NodeDescriptor node, net::EventPtr cancel,
                                                                std::optional<net::BindTarget> bind);
// One probe whose failure of any kind, an exception included, counts as no answer; none is made
// once `cancel` has fired.
net::Task<std::optional<net::Clock::duration>> probeOrUnreachable(NodeProbe probe, protocol::NodeDescriptor node,
                                                                  net::EventPtr cancel);

// The node's "host:port" (a host holding a colon in brackets), as the probes dial it; "" when it
// has no address or no port a connection could go to.
std::string probeTarget(const protocol::NodeDescriptor& n);

// The node's "load" read as a whole number (a float loses its fraction); nullopt when unknown.
std::optional<int64_t> nodeLoad(const protocol::NodeDescriptor& n);
// The node's "weight": a number that is not negative, its fraction dropped; else 1073741824.
int64_t nodeWeight(const protocol::NodeDescriptor& n);

// The running choices, fed one probe result at a time in arrival order. Each is replaced only by
// a strictly smaller value, so among equals the first to arrive stays.
class AutoPick {
 public:
  explicit AutoPick(const std::vector<protocol::NodeDescriptor>& candidates) : candidates_(candidates) {}
  void apply(size_t idx, std::optional<net::Clock::duration> rtt);
  // The best unloaded node (load unknown or at most 90) that answered; else the best that
  // answered; else the lowest weight among all. Only after at least one result.
  size_t choice() const;

 private:
  struct Best {
    std::optional<size_t> idx;
    net::Clock::duration rtt{};
  };
  const std::vector<protocol::NodeDescriptor>& candidates_;
  Best reachable_, unloaded_;
  std::optional<size_t> lightest_;
  int64_t lightestWeight_ = 0;
};

// Probes every candidate, at most kMaxProbesInFlight at once (tasks on the network loop, no
// thread per probe; each takes the next candidate as its probe ends), and waits for every
// result. Given no candidate, it
// returns an empty node at once. `cancel` (may be null) ends the probes under way; the choice is still made from what
// they reported. `probe` is normally probeNodeTcp.
net::Task<protocol::NodeDescriptor> autoPickNode(std::vector<protocol::NodeDescriptor> candidates, net::EventPtr cancel,
                                                 NodeProbe probe);

}  // namespace core
