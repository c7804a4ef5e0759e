// Waiting on the network loop for the first of several one-shot events.
#pragma once

#include <optional>
#include <vector>

#include "lib/net/event.h"

namespace net {

// Waits until one of `events` fires or `limit` passes (no limit: until one fires); true when
// an event fired. Run it on the events' executor.
net::Task<bool> waitAny(std::vector<net::EventPtr> events, std::optional<net::Clock::duration> limit = std::nullopt);

}  // namespace net
