#include "lib/net/relay.h"

#include <memory>
#include <span>

#include "lib/net/kernel_copy.h"
#include "lib/net/race.h"
#include "lib/net/tcp.h"

namespace net {

namespace {

// A copy buffer sized by what the connection carries (see relay()). Not zero-filled: only what
// was read is ever written.
class CopyBuffer {
 public:
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  // After a read of `n` bytes into span().
  void used(size_t n) {
    if (n == size_ && size_ < kMax)
      resize(size_ * 2);
    else if (n < size_ / 8 && size_ > kMin)
      resize(kMin);
  }

 private:
  static constexpr size_t kMin = 4 * 1024, kMax = 64 * 1024;
  void resize(size_t size) {
    data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    size_ = size;
  }
  size_t size_ = kMin;
  std::unique_ptr<uint8_t[]> data_ = std::make_unique_for_overwrite<uint8_t[]>(kMin);
};

// Counts the relay as in progress on every way out.
class ActiveRelay {
 public:
  explicit ActiveRelay(std::atomic<int64_t>* active) : active_(active) {
    if (active_) active_->fetch_add(1, std::memory_order_relaxed);
  }
  ~ActiveRelay() {
    if (active_) active_->fetch_sub(1, std::memory_order_relaxed);
  }
  ActiveRelay(const ActiveRelay&) = delete;
  ActiveRelay& operator=(const ActiveRelay&) = delete;

 private:
  std::atomic<int64_t>* active_;
};

// One direction of a relay: the kernel copies between two TCP connections when it can, else
// through a buffer; every chunk is counted into `counter` (when given) as it is read, before it
// is written. Ends when src ends or fails or a write fails, then half-closes dst when told.
Task<> copyDirection(StreamPtr dst, StreamPtr src, std::atomic<int64_t>* counter, bool halfClose) {
  bool copied = false;
  if (kernelCopyAvailable()) {
    auto* tcpDst = dynamic_cast<TcpStream*>(dst.get());
    auto* tcpSrc = dynamic_cast<TcpStream*>(src.get());
    if (tcpDst && tcpSrc) copied = co_await kernelCopy(*tcpDst, *tcpSrc, counter);
  }
  if (!copied) {
    CopyBuffer buf;
    for (;;) {
      auto r = co_await src->read(buf.span());
      if (r.n > 0) {
        if (counter) counter->fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
        std::span<const uint8_t> chunk(buf.span().data(), r.n);
        auto w = co_await dst->write(chunk);
        if (w.err) break;
        buf.used(r.n);
      }
      if (r.err || r.n == 0) break;
    }
  }
  if (halfClose) co_await dst->closeWrite();
}

}  // namespace

Task<> relay(StreamPtr near, StreamPtr far, RelayOptions opts) {
  ActiveRelay active(opts.count.active);
  TaskGroup copies(co_await asio::this_coro::executor);
  copies.spawn(copyDirection(far, near, opts.count.up, opts.halfClose));
  copies.spawn(copyDirection(near, far, opts.count.down, opts.halfClose));
  co_await copies.firstDone();
  if (!opts.halfClose) {
    far->close();
    near->close();
    co_await copies.allDone();
    co_return;
  }
  if (co_await copies.allDone(opts.grace)) co_return;
  // The grace is over: closing both ends the copy still running.
  far->close();
  near->close();
}

}  // namespace net
