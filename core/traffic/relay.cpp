/*
 * Runs each relay as two concurrent copies, one per direction, that add to the shared up and down
 * counters. Each copy tries the kernel path first and falls back to the buffered loop. The two
 * relays differ in their ending: one tears both connections down, the other passes each end of
 * data on and lets the opposite direction finish.
 */
#include "core/traffic/relay.h"

#include <memory>
#include <vector>

#include "core/traffic/splice_copy.h"
#include "lib/net/race.h"

namespace core {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// Decrements `active` on every way out.
struct ActiveGuard {
  explicit ActiveGuard(stats& s) : st(s) { st.active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveGuard() { st.active.fetch_sub(1, std::memory_order_relaxed); }
  stats& st;
};

// One direction of a relay: the kernel copies between two TCP connections when it can.
net::Task<> copyDirection(net::StreamPtr dst, net::StreamPtr src, std::atomic<int64_t>* counter, bool halfClose) {
  bool copied = false;
  if (canSplice(*dst, *src))
    copied = co_await spliceCopyCount(static_cast<net::TcpStream&>(*dst), static_cast<net::TcpStream&>(*src), *counter);
  // Also reached when splicing gave up partway: what it read is already written and counted, so
  // this loop continues with the next byte.
  if (!copied) co_await ioCopyCount(*dst, *src, *counter);
  if (halfClose) co_await dst->closeWrite();
}

}  // namespace

net::Task<> ioCopyCount(net::Stream& dst, net::Stream& src, std::atomic<int64_t>& counter) {
  // Not zero-filled: only what was read is ever written, and an idle relay's pages stay untouched.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto r = co_await src.read({buf.get(), kCopyBuffer});
    // Bytes that arrive together with an error are still counted and written before the error ends
    // the loop.
    if (r.n > 0) {
      counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
      auto w = co_await dst.write({buf.get(), r.n});
      if (w.err) co_return;
    }
    if (r.err) co_return;
  }
}

net::Task<> relayConnCount(net::StreamPtr upstream, net::StreamPtr client, stats& st) {
  ActiveGuard guard(st);
  net::TaskGroup copies(co_await net::asio::this_coro::executor);
  copies.spawn(copyDirection(upstream, client, &st.up, false));
  copies.spawn(copyDirection(client, upstream, &st.down, false));
  co_await copies.firstDone();
  upstream->close();
  client->close();
  // No time limit here, unlike relayAndCount: the closes above end the remaining copy, and
  // `active` drops only after that.
  co_await copies.allDone();
}

net::Task<> relayAndCount(net::StreamPtr stream, net::StreamPtr client, stats& st, std::chrono::milliseconds grace) {
  ActiveGuard guard(st);
  net::TaskGroup copies(co_await net::asio::this_coro::executor);
  copies.spawn(copyDirection(stream, client, &st.up, true));
  copies.spawn(copyDirection(client, stream, &st.down, true));
  co_await copies.firstDone();
  co_await copies.allDone(grace);
}

}  // namespace core
