// How long each of the account's nodes takes to accept a TCP connection, for the node picker.
// Measured the way the automatic choice probes a node (one connection within kProbeTimeout,
// closed at once; at most kMaxProbesInFlight open at a time), and from where the engine's own
// direct connections leave: while TUN mode runs, tied to the physical interface, so that no
// probe is carried by the tunnel or the node in use.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "core/connect/auto_pick.h"
#include "core/engine/exchanger.h"
#include "lib/net/asio.h"
#include "lib/net/event.h"
#include "lib/protocol/node.h"

namespace core {

// One node's time to accept a connection, in whole milliseconds rounded up (at least 1);
// nullopt when it did not accept within the probe limit, or was not probed (no address, or the
// measurement was cancelled first).
using NodeLatency = std::optional<std::chrono::milliseconds>;

// Probes every node and waits for every result; a target that several nodes share is probed
// once. Results come in the nodes' order. `cancel` (may be null) ends the measurement early:
// probes under way fail at once and no more start. `probe` is normally physicalProbe(engine).
// A coroutine on the network loop.
net::Task<std::vector<NodeLatency>> measureNodeLatencies(std::vector<protocol::NodeDescriptor> nodes,
                                                         net::EventPtr cancel, NodeProbe probe);

// The automatic choice's probe with its socket leaving from where the engine's direct
// connections leave (Exchanger::localBindFor: tied to the physical interface in TUN mode).
NodeProbe physicalProbe(const Exchanger& engine);

}  // namespace core
