// Copying the bytes of one proxied connection both ways, counting them into the stats.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/traffic/stats.h"
#include "lib/net/stream.h"

namespace core {

// Copies src to dst with one 32 KiB buffer until src ends or fails or a write fails; every
// chunk is counted into `counter` when read, before it is written.
net::Task<> ioCopyCount(net::Stream& dst, net::Stream& src, std::atomic<int64_t>& counter);

// A plain connection: when either direction ends, both connections are closed (which ends the
// other copy), then the relay returns. Between two TCP connections on Linux the kernel copies
// (spliceCopyCount), with the same counting.
net::Task<> relayConnCount(net::StreamPtr upstream, net::StreamPtr client, stats& st);

// A multiplexed stream: each direction half-closes its destination when its source ends, so a
// request/response exchange can finish; after the first direction ends, the other gets up to
// `grace` (120 s) before the relay returns. The caller closes both.
net::Task<> relayAndCount(net::StreamPtr stream, net::StreamPtr client, stats& st,
                          std::chrono::milliseconds grace = std::chrono::seconds(120));

}  // namespace core
