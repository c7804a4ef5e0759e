/*
 * Carries many streams over one connection. A read loop takes in whole frames and routes them by
 * stream id, while writers take turns on a lock so that frames never interleave. A second loop
 * pings the peer and ends the session when it has been silent too long. Failures of the connection
 * lead to Close(), which marks the session dead at once and leaves the teardown of the connection
 * and the stream map to the executor.
 */
#include "lib/mux/session.h"

#include <cstring>

#include "lib/base/log.h"
#include "lib/mux/frame.h"
#include "lib/mux/stream.h"
#include "lib/net/race.h"

namespace mux {

using base::Error;
using net::Clock;
using net::Task;
namespace asio = net::asio;

namespace {

// At most this many idle receive buffers are kept per session.
constexpr size_t kSpareChunks = 16;

bool runningOn(const net::Executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

// Opening as a race attempt, holding the session until it ends. An open cannot be called back
// once its frame is queued, so it does not watch a context: a stream that opens after its caller
// gave up is closed by the race.
Task<base::Result<StreamPtr>> openOn(std::shared_ptr<Session> sess, std::string target) {
  co_return co_await sess->Open(std::move(target));
}

}  // namespace

// The loops are started only after make_shared has returned, because they call shared_from_this(),
// which needs an owning pointer and so cannot work inside the constructor.
std::shared_ptr<Session> NewSession(net::Executor ex, net::StreamPtr conn, Handler handler) {
  auto s = std::make_shared<Session>(Session::Key{}, std::move(ex), std::move(conn), std::move(handler));
  s->start();
  return s;
}

// Members are initialised in declaration order, so handler_ must be declared before isListener_,
// which tests the member and not the moved-from parameter. `ex` is copied because later
// initialisers still use it. wbuf_ has room for one largest frame: 9 + 32768 = 32777 bytes.
Session::Session(Key, net::Executor ex, net::StreamPtr conn, Handler handler)
    : ex_(ex),
      conn_(std::move(conn)),
      handler_(std::move(handler)),
      isListener_(static_cast<bool>(handler_)),
      die_(net::Event::create(ex)),
      wmu_(ex),
      lastRecv_(Clock::now()),
      pingInterval_(defaultPingInterval.load()),
      pingTimeout_(defaultPingTimeout.load()),
      livenessTimer_(ex),
      wbuf_(new uint8_t[kHeaderSize + kMaxPayload]) {}

Session::~Session() = default;

void Session::start() {
  asio::co_spawn(ex_, readLoop(), asio::detached);
  asio::co_spawn(ex_, livenessLoop(), asio::detached);
}

// The exchange lets one caller through, so repeated or concurrent calls do nothing more.
// shutdown() touches the stream map, so from another thread it is posted to the executor, with a
// shared pointer keeping the session alive until it has run.
void Session::Close() {
  if (dead_.exchange(true, std::memory_order_acq_rel)) return;
  die_->fire();
  if (runningOn(ex_)) {
    shutdown();
  } else {
    asio::post(ex_, [self = shared_from_this()] { self->shutdown(); });
  }
}

void Session::shutdown() {
  conn_->close();
  livenessTimer_.cancel();
  // The map is emptied before any stream is killed, so a removeStream() reached from kill() finds
  // nothing: it can neither disturb this loop nor lower nActive_ below zero.
  auto streams = std::move(streams_);
  streams_.clear();
  nActive_ = 0;
  for (auto& [id, st] : streams) st->kill();
}

// Sends one frame whole. The guard is held until the write ends, since all writers share wbuf_.
// The payload is copied only once the lock is held, so the caller must keep it alive while
// waiting.
Task<Error> Session::writeFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) co_return errPayloadTooBig();
  if (IsClosed()) co_return errSessionClosed();
  auto self = shared_from_this();
  auto guard = co_await wmu_.lock();
  // The session may have died while this frame waited for its turn.
  if (IsClosed()) co_return errSessionClosed();
  encodeHeader(wbuf_.get(), FrameHeader{type, id, static_cast<uint32_t>(payload.size())});
  if (!payload.empty()) std::memcpy(wbuf_.get() + kHeaderSize, payload.data(), payload.size());
  auto r = co_await conn_->write({wbuf_.get(), kHeaderSize + payload.size()});
  if (r.err) {
    // Part of the frame may already have been sent, and the peer would take whatever follows for
    // the rest of it, so the connection cannot be used again.
    Close();
    co_return r.err;
  }
  co_return Error();
}

// Lets code that cannot wait, such as the read loop, queue an empty frame. The lambda captures
// nothing: its arguments live in the coroutine's frame, while captures would die with the
// temporary lambda.
void Session::sendDetached(uint8_t type, uint32_t id) {
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Session> self, uint8_t type, uint32_t id) -> Task<> {
        co_await self->writeFrame(type, id, {});
      }(shared_from_this(), type, id),
      asio::detached);
}

StreamPtr Session::registerStream(uint32_t id, std::string target) {
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  if (nActive_ >= kMaxStreams) return nullptr;
  auto st = std::make_shared<Stream>(Stream::Key{}, shared_from_this(), id, std::move(target));
  streams_.emplace(id, st);
  ++nActive_;
  return st;
}

// The pointer is compared as well as the id, so a late call for an old stream cannot remove
// another one registered under the same id.
void Session::removeStream(uint32_t id, const Stream* st) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.get() != st) return;
  streams_.erase(it);
  --nActive_;
}

// Each buffer has the full payload size whatever the frame's length, so any spare fits any frame;
// the caller sets `len`.
Chunk Session::takeChunk() {
  Chunk c;
  if (spareChunks_.empty()) {
    c.buf.reset(new uint8_t[kMaxPayload]);
  } else {
    c.buf = std::move(spareChunks_.back());
    spareChunks_.pop_back();
  }
  return c;
}

// When the pool is full the buffer is not taken, and it is freed with the caller's chunk.
void Session::recycleChunk(Chunk&& chunk) {
  if (chunk.buf && spareChunks_.size() < kSpareChunks) spareChunks_.push_back(std::move(chunk.buf));
}

Task<base::Result<StreamPtr>> Session::Open(std::string target) {
  auto self = shared_from_this();
  if (IsClosed()) co_return errSessionClosed();
  uint32_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Registered before the frame is sent, so that a reply arriving while the write is suspended
  // finds its stream. Success means only that the frame was written; a refusal by the peer comes
  // later as a reset.
  auto st = registerStream(id, target);
  if (!st) co_return errTooManyStreams();
  auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(target.data()), target.size());
  if (auto err = co_await writeFrame(kOpen, id, payload)) {
    st->kill();
    co_return err;
  }
  co_return st;
}

Task<base::Result<StreamPtr>> Session::OpenTimeout(std::string target, Clock::duration timeout) {
  auto ctx = net::Context::withTimeout(timeout);
  net::Attempt<StreamPtr> open = [self = shared_from_this(), target = std::move(target)](net::Context) {
    return openOn(self, target);
  };
  auto r = co_await net::withContext(std::move(open), ctx);
  // The limit passing reads as the open timing out; the carrier's own timeout stays what it is.
  if (!r && r.error().is(net::errTimeout()) && ctx.expired()) co_return errOpenTimeout();
  co_return r;
}

Task<> Session::readLoop() {
  auto self = shared_from_this();
  uint8_t hdr[kHeaderSize];
  std::vector<uint8_t> control;  // payloads of frames other than data
  for (;;) {
    auto r = co_await net::readFull(*conn_, hdr);
    if (r.err) {
      // An end of input between frames is a normal close and is not logged. If it comes after,
      // say, 4 of the 9 header bytes, it is logged as an unexpected end.
      bool cleanEnd = r.err.is(net::errEOF()) && r.n == 0;
      if (!cleanEnd && !IsClosed())
        base::logf("mux: read header: %v", r.n > 0 && r.err.is(net::errEOF()) ? net::errUnexpectedEOF() : r.err);
      break;
    }
    FrameHeader h = decodeHeader(std::span<const uint8_t, kHeaderSize>(hdr));
    if (h.length > kMaxPayload) {
      base::logf("mux: oversized frame (%d bytes), closing session", h.length);
      break;
    }
    // Data payloads are read straight into the buffer that the stream will queue.
    Chunk chunk;
    std::span<uint8_t> payload;
    if (h.type == kData) {
      chunk = takeChunk();
      chunk.len = h.length;
      payload = {chunk.buf.get(), chunk.len};
    } else {
      // This buffer is reused for the next control frame, so onControl() must copy whatever it
      // wants to keep, as it does with an open's target.
      control.resize(h.length);
      payload = control;
    }
    if (!payload.empty()) {
      auto pr = co_await net::readFull(*conn_, payload);
      if (pr.err) {
        if (!IsClosed()) base::logf("mux: read payload: %v", pr.err.is(net::errEOF()) ? net::errUnexpectedEOF() : pr.err);
        break;
      }
    }
    // Any complete frame counts as a sign of life, not just a pong.
    lastRecv_ = Clock::now();
    if (h.type == kData) {
      onData(h.id, std::move(chunk));
    } else {
      onControl(h.type, h.id, payload);
    }
  }
  Close();
}

void Session::onData(uint32_t id, Chunk&& chunk) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Data may still be on its way when a stream is removed, so an unknown id is dropped quietly;
    // its payload had to be read anyway to reach the next header.
    recycleChunk(std::move(chunk));
    return;
  }
  auto st = it->second;
  // With 1,040,000 bytes unread, a full frame would make 1,072,768, past the limit of 1,048,576,
  // and the stream is aborted. An empty frame is not queued.
  if (st->nbuf_ + chunk.len <= kMaxUnread) {
    if (chunk.len > 0) {
      st->nbuf_ += chunk.len;
      st->rbuf_.push_back(std::move(chunk));
    } else {
      recycleChunk(std::move(chunk));
    }
    st->notifyReadable();
    return;
  }
  // The peer ignored our credit: abort the stream on both sides.
  recycleChunk(std::move(chunk));
  st->reset_ = true;
  st->dropUnread();
  st->kill();
  sendDetached(kReset, id);
}

void Session::onControl(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  switch (type) {
    case kOpen: {
      if (streams_.contains(id)) return;
      auto st = registerStream(id, std::string(payload.begin(), payload.end()));
      if (!st) {
        sendDetached(kReset, id);
        return;
      }
      if (handler_) asio::co_spawn(ex_, handler_(st), asio::detached);
      return;
    }
    case kFin: {
      if (auto it = streams_.find(id); it != streams_.end()) {
        it->second->rfin_ = true;
        it->second->notifyReadable();
      }
      return;
    }
    case kReset: {
      if (auto it = streams_.find(id); it != streams_.end()) {
        auto st = it->second;
        st->reset_ = true;
        st->kill();
      }
      return;
    }
    case kPing:
      sendDetached(kPong, 0);
      return;
    case kWindowUpdate: {
      auto it = streams_.find(id);
      // getLE32() reads four bytes, so a shorter payload is ignored.
      if (it == streams_.end() || payload.size() < 4) return;
      auto& st = *it->second;
      // The cap bounds what repeated updates can add up to: 4,000,000 + 262,144 is cut to
      // 4,194,304.
      st.credit_ = std::min<int64_t>(st.credit_ + getLE32(payload.data()), kMaxCredit);
      st.notifyWritable();
      return;
    }
    case kPong: {
      // Taking the time out means a second pong for the same ping is not measured. The result
      // includes any wait for the write lock, as the clock starts before the ping is queued.
      auto sent = std::exchange(pingSent_, std::nullopt);
      if (sent) rttNs_.store((Clock::now() - *sent).count(), std::memory_order_relaxed);
      return;
    }
    default:
      return;  // unknown types are skipped
  }
}

Task<> Session::livenessLoop() {
  auto self = shared_from_this();
  for (;;) {
    livenessTimer_.expires_after(pingInterval_);
    co_await livenessTimer_.async_wait(net::useTuple);
    if (IsClosed()) co_return;
    auto silent = Clock::now() - lastRecv_;
    // Checked only when the timer fires, so a silent peer may be noticed up to about one interval
    // after the timeout has passed.
    if (silent > pingTimeout_) {
      // Rounded to whole seconds, halves away from zero.
      auto rounded = std::chrono::duration_cast<std::chrono::seconds>(silent + std::chrono::milliseconds(500));
      base::logf("mux: peer silent for %v, closing session", rounded);
      Close();
      co_return;
    }
    // A ping stuck behind a full carrier must not stop the silence check, so it is sent on its
    // own, and no second one is queued while it is pending.
    if (pingInFlight_) continue;
    pingInFlight_ = true;
    pingSent_ = Clock::now();
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Session> s) -> Task<> {
          auto err = co_await s->writeFrame(kPing, 0, {});
          s->pingInFlight_ = false;
          if (err) s->Close();
        }(self),
        asio::detached);
  }
}

}  // namespace mux
