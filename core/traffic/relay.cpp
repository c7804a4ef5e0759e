#include "core/traffic/relay.h"

#include <memory>
#include <vector>

#include "core/traffic/splice_copy.h"
#include "lib/net/event.h"

namespace core {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// Counts the copies that have finished; `first` fires with the first, `both` with the second.
struct Done {
  explicit Done(net::Executor ex) : first(net::Event::create(ex)), both(net::Event::create(ex)) {}
  void finish() {
    if (++count == 1)
      first->fire();
    else
      both->fire();
  }
  int count = 0;  // loop-confined
  net::EventPtr first, both;
};

// Decrements `active` on every way out.
struct ActiveGuard {
  explicit ActiveGuard(stats& s) : st(s) { st.active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveGuard() { st.active.fetch_sub(1, std::memory_order_relaxed); }
  stats& st;
};

net::Task<> copyThenSignal(net::StreamPtr dst, net::StreamPtr src, std::atomic<int64_t>* counter, bool halfClose,
                           std::shared_ptr<Done> done) {
  bool copied = false;
  if (canSplice(*dst, *src))
    copied = co_await spliceCopyCount(static_cast<net::TcpStream&>(*dst), static_cast<net::TcpStream&>(*src), *counter);
  if (!copied) co_await ioCopyCount(*dst, *src, *counter);
  if (halfClose) co_await dst->closeWrite();
  done->finish();
}

}  // namespace

net::Task<> ioCopyCount(net::Stream& dst, net::Stream& src, std::atomic<int64_t>& counter) {
  // Not zero-filled: only what was read is ever written, and an idle relay's pages stay untouched.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto r = co_await src.read({buf.get(), kCopyBuffer});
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
  auto ex = co_await net::asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex);
  net::asio::co_spawn(ex, copyThenSignal(upstream, client, &st.up, false, done), net::asio::detached);
  net::asio::co_spawn(ex, copyThenSignal(client, upstream, &st.down, false, done), net::asio::detached);
  co_await done->first->wait();
  upstream->close();
  client->close();
  co_await done->both->wait();
}

net::Task<> relayAndCount(net::StreamPtr stream, net::StreamPtr client, stats& st, std::chrono::milliseconds grace) {
  ActiveGuard guard(st);
  auto ex = co_await net::asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex);
  net::asio::co_spawn(ex, copyThenSignal(stream, client, &st.up, true, done), net::asio::detached);
  net::asio::co_spawn(ex, copyThenSignal(client, stream, &st.down, true, done), net::asio::detached);
  co_await done->first->wait();
  co_await done->both->waitFor(grace);
}

}  // namespace core
