// The relay: the bytes of one connection copied both ways between the side that asked (the
// application, a proxy's client) and the side it reached (a direct or node connection, a stream
// of the relay network, the local SOCKS5 port). The proxies, the node paths and the tunnel all
// end in this one function:
//
//   net::Owned app(conn);                       // closed on every way out
//   net::Owned socks(std::move(*up), table);    // tracked: table.stop() closes it
//   co_await net::relay(app.get(), socks.get(), {.halfClose = true, .grace = 2s, .count = st.counters()});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "lib/net/stream.h"

namespace net {

// Where a relay counts, each optional: the bytes of each direction as they are read (before
// they are written), and the relays in progress (one while it runs).
struct RelayCounters {
  std::atomic<int64_t>* up = nullptr;    // from the near side to the far side
  std::atomic<int64_t>* down = nullptr;  // from the far side to the near side
  std::atomic<int64_t>* active = nullptr;
};

struct RelayOptions {
  // Off: when either direction ends, both streams are closed (which ends the other copy), and
  // the relay returns once both copies have. On: each direction half-closes its destination
  // when its source ends, so a request/response exchange can finish; the relay returns when
  // both directions have ended, or `grace` after the first did, with both streams closed then.
  bool halfClose = false;
  std::chrono::milliseconds grace{std::chrono::seconds(120)};
  RelayCounters count;
};

// Copies `near` to `far` and back until the relay is over (see RelayOptions); the owners close
// the streams afterwards. Between two TCP connections the kernel copies where the system can
// (lib/net/kernel_copy.h); otherwise each direction copies through a buffer that starts at
// 4 KiB, grows to 64 KiB while reads fill it and falls back when they come small again, so that
// thousands of idle connections hold a few KiB each. Runs on the network loop.
Task<> relay(StreamPtr near, StreamPtr far, RelayOptions opts = {});

}  // namespace net
