// The kernel copy on Linux: splice from the source socket into a pipe, then from the pipe into
// the destination socket.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "lib/net/kernel_copy.h"

namespace net {

namespace {

// The bytes moved per call, which is also the capacity of the pipe that carries them. Each call
// costs about the same whatever it moves, and each read from the source socket may send its peer
// a window update, so a bulk transfer wants large chunks; but a chunk stays in its pipe until the
// destination takes it, which a slow reader makes a while. So each copy starts at the system's
// usual pipe size, doubles while the source fills whole chunks and the destination takes them
// without waiting, and halves each time the destination makes it wait. When the system refuses a
// size (too many pipe pages for this user), the pipe keeps the one it has and the copy is only
// slower.
constexpr size_t kMinChunk = 64 * 1024;
constexpr size_t kMaxChunk = 512 * 1024;
// Empty pipes kept for reuse on each thread; more are closed when given back.
constexpr size_t kKeepPipes = 16;

// One pipe: the kernel's buffer for the chunk on its way from one socket to the other.
class Pipe {
 public:
  Pipe() = default;
  ~Pipe() { reset(); }
  Pipe(Pipe&& o) noexcept
      : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)), size_(std::exchange(o.size_, 0)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = std::exchange(o.r_, -1);
      w_ = std::exchange(o.w_, -1);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  static Pipe make() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return p;
    p.r_ = fds[0];
    p.w_ = fds[1];
    int size = ::fcntl(p.w_, F_GETPIPE_SZ);
    p.size_ = size > 0 ? static_cast<size_t>(size) : 0;
    return p;
  }
  bool ok() const { return r_ >= 0; }
  // The capacity in bytes (0 when unknown).
  size_t size() const { return size_; }
  // Makes this empty pipe hold at least `want` bytes, if the system allows.
  void grow(size_t want) {
    if (size_ >= want) return;
    int size = ::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(want));
    if (size > 0) size_ = static_cast<size_t>(size);  // refused: it keeps the size it has
  }
  int readEnd() const { return r_; }
  int writeEnd() const { return w_; }
  void reset() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
    r_ = w_ = -1;
    size_ = 0;
  }

 private:
  int r_ = -1, w_ = -1;
  size_t size_ = 0;
};

// Empty pipes of this thread (the network loop). A relay holds a pipe only while a chunk is
// inside it, so a few pipes serve every relay of the loop, and an idle relay holds none.
class PipeCache {
 public:
  // An empty pipe that holds at least `size` bytes if the system allows. It may hold more: the
  // bytes a copy moves are bounded by what it asks each call to move, not by the pipe.
  Pipe take(size_t size) {
    Pipe p;
    if (free_.empty()) {
      p = Pipe::make();
    } else {
      p = std::move(free_.back());
      free_.pop_back();
    }
    if (p.ok()) p.grow(size);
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
  size_t chunk = kMinChunk;
  for (;;) {
    Pipe pipe = pipeCache().take(chunk);
    if (!pipe.ok()) co_return false;
    const size_t want = pipe.size() > 0 ? std::min(pipe.size(), chunk) : kMinChunk;
    ssize_t n =
        ::splice(in.native_handle(), nullptr, pipe.writeEnd(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      pipeCache().give(std::move(pipe));  // still empty
      if (n == 0) co_return true;         // end of data
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return true;
      if (!co_await socketReady(in, tcp::socket::wait_read)) co_return true;
      continue;
    }
    if (counter) counter->fetch_add(n, std::memory_order_relaxed);
    bool waited = false;
    for (ssize_t left = n; left > 0;) {
      if (!out.is_open()) co_return true;  // the pipe still holds bytes: it is closed, not kept
      ssize_t m = ::splice(pipe.readEnd(), nullptr, out.native_handle(), nullptr, static_cast<size_t>(left),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= m;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        waited = true;
        if (!co_await socketReady(out, tcp::socket::wait_write)) co_return true;
      } else {
        co_return true;  // the destination failed
      }
    }
    pipeCache().give(std::move(pipe));
    if (waited)
      chunk = std::max(chunk / 2, kMinChunk);
    else if (static_cast<size_t>(n) == want)
      chunk = std::min(chunk * 2, kMaxChunk);
    if (!in.is_open()) co_return true;
  }
}

}  // namespace net
