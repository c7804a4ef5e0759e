// The kernel copy on Linux: splice from the source socket into a pipe, then from the pipe into
// the destination socket.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "lib/net/kernel_copy.h"

namespace net {

namespace {

// The pipe's capacity and the bytes moved per call. Large, because each call costs about the
// same whatever it moves, and each read from the source socket may send its peer a window
// update: a bulk transfer wants few, large chunks. The bytes sit in the pipe only while a chunk
// is on its way, and an empty pipe holds no pages; when the system refuses the size (too many
// pipe pages for this user), the pipe keeps the size it has and the copy is only slower.
constexpr size_t kChunk = 512 * 1024;
// Empty pipes kept for reuse on each thread; more are closed when given back.
constexpr size_t kKeepPipes = 16;

// One pipe: the kernel's buffer for the chunk on its way from one socket to the other.
class Pipe {
 public:
  Pipe() = default;
  ~Pipe() { reset(); }
  Pipe(Pipe&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = std::exchange(o.r_, -1);
      w_ = std::exchange(o.w_, -1);
    }
    return *this;
  }

  static Pipe make() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return p;
    p.r_ = fds[0];
    p.w_ = fds[1];
    ::fcntl(p.w_, F_SETPIPE_SZ, static_cast<int>(kChunk));  // a refusal is harmless (see kChunk)
    return p;
  }
  bool ok() const { return r_ >= 0; }
  int readEnd() const { return r_; }
  int writeEnd() const { return w_; }
  void reset() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
    r_ = w_ = -1;
  }

 private:
  int r_ = -1, w_ = -1;
};

// Empty pipes of this thread (the network loop). A relay holds a pipe only while a chunk is
// inside it, so a few pipes serve every relay of the loop, and an idle relay holds none.
class PipeCache {
 public:
  Pipe take() {
    if (free_.empty()) return Pipe::make();
    Pipe p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void give(Pipe p) {
    if (free_.size() < kKeepPipes) free_.push_back(std::move(p));
  }

 private:
  std::vector<Pipe> free_;
};

PipeCache& pipeCache() {
  thread_local PipeCache cache;
  return cache;
}

// Waits until the socket is ready; false when it was closed or failed meanwhile.
Task<bool> socketReady(tcp::socket& sock, tcp::socket::wait_type what) {
  auto [ec] = co_await sock.async_wait(what, useTuple);
  co_return !ec && sock.is_open();
}

bool makeNonBlocking(tcp::socket& sock) {
  if (sock.native_non_blocking()) return true;  // asio's own flag: no system call
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  return !ec;
}

}  // namespace

bool kernelCopyAvailable() { return true; }

Task<bool> kernelCopy(TcpStream& dst, TcpStream& src, std::atomic<int64_t>* counter) {
  auto& in = src.socket();
  auto& out = dst.socket();
  if (!in.is_open() || !out.is_open() || !makeNonBlocking(in) || !makeNonBlocking(out)) co_return true;
  for (;;) {
    Pipe pipe = pipeCache().take();
    if (!pipe.ok()) co_return false;
    ssize_t n =
        ::splice(in.native_handle(), nullptr, pipe.writeEnd(), nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      pipeCache().give(std::move(pipe));  // still empty
      if (n == 0) co_return true;         // end of data
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return true;
      if (!co_await socketReady(in, tcp::socket::wait_read)) co_return true;
      continue;
    }
    if (counter) counter->fetch_add(n, std::memory_order_relaxed);
    for (ssize_t left = n; left > 0;) {
      if (!out.is_open()) co_return true;  // the pipe still holds bytes: it is closed, not kept
      ssize_t m = ::splice(pipe.readEnd(), nullptr, out.native_handle(), nullptr, static_cast<size_t>(left),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= m;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        if (!co_await socketReady(out, tcp::socket::wait_write)) co_return true;
      } else {
        co_return true;  // the destination failed
      }
    }
    pipeCache().give(std::move(pipe));
    if (!in.is_open()) co_return true;
  }
}

}  // namespace net
