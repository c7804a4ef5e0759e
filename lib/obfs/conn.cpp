/*
 * Carries a byte stream over a raw connection as sealed frames, mixed with cover frames. Writers,
 * the cover loop among them, take wmu_, build frames in wbuf_ and send them with one raw write.
 * Reads fill rraw_, open the next frame in place and hand out its payload piece by piece. Each
 * direction numbers its frames from 0 and the number is the nonce, so both ends must handle every
 * frame exactly once and in order.
 */
#include "lib/obfs/conn.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"

namespace obfs {

using base::Error;
using net::IoResult;
using net::Task;
namespace asio = net::asio;

namespace {

// One raw write carries up to two full frames (a multiplexer frame of 32,777 bytes becomes a
// full frame and a small one, which then leave together).
constexpr size_t kWriteBuf = 2 * (kMaxPayload + kFrameOverhead);
constexpr size_t kReadBuf = 65536;
// fill() can only succeed for a frame that fits the buffer whole: the 2-byte length and up to
// 32,800 sealed bytes.
static_assert(kReadBuf >= 2 + kMaxSealed);

void putBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
size_t getBE16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

BASE_FIXED_ERROR(errFrameTooBig, "obfs: frame too big")
BASE_FIXED_ERROR(errMalformed, "obfs: malformed stream")

}  // namespace

// The cover task starts here and not in the constructor, because weak_from_this() gives an empty
// pointer until a shared_ptr owns the object.
std::shared_ptr<Conn> Conn::create(net::Executor ex, net::StreamPtr raw, const SessionKeys& keys) {
  auto c = std::make_shared<Conn>(Key{}, std::move(ex), std::move(raw), keys);
  c->startCover();
  return c;
}

Conn::Conn(Key, net::Executor ex, net::StreamPtr raw, const SessionKeys& keys)
    : ex_(ex),
      raw_(std::move(raw)),
      writeA_(keys.write),
      readA_(keys.read),
      wmu_(ex),
      wbuf_(new uint8_t[kWriteBuf]),
      rraw_(new uint8_t[kReadBuf]),
      coverTimer_(std::make_shared<asio::steady_timer>(ex)) {}

Conn::~Conn() {
  coverTimer_->cancel();
  raw_->close();
}

void Conn::close() {
  closed_ = true;
  coverTimer_->cancel();
  raw_->close();
}

Task<Error> Conn::closeWrite() { return raw_->closeWrite(); }

// For n = 100: L is 121, R is 103 and N is 100. The 105 plaintext bytes from p + 2 are sealed, the
// 16-byte tag follows them, and wlen_ grows by 123. The caller makes sure that wbuf_ has room.
void Conn::appendFrame(uint8_t type, const uint8_t* data, size_t n) {
  uint8_t* p = wbuf_.get() + wlen_;
  putBE16(p, n + kFrameOverhead - 2);  // L
  putBE16(p + 2, n + 3);               // R
  p[4] = type;
  putBE16(p + 5, n);                   // N
  if (data) {
    std::memcpy(p + 7, data, n);
  } else {
    std::memset(p + 7, 0, n);
  }
  // The number is used up here, so the frame has to reach the wire before any later one. Holding
  // wmu_ from here until the raw write ends ensures that.
  writeA_.seal(wseq_++, p + 2, kPlainHeader + n);
  wlen_ += n + kFrameOverhead;
}

// For 32,777 bytes the frames carry 32,768 and 9 bytes and end at wire offsets 32,791 and 32,823.
// If the raw write fails after 32,800 bytes, only the first frame is complete and n is 32,768.
Task<IoResult> Conn::write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return IoResult{};
  // Keeps the connection alive while this coroutine is suspended, even if the caller drops its
  // last reference.
  auto self = shared_from_this();
  auto guard = co_await wmu_.lock();
  size_t done = 0;
  while (done < buf.size()) {
    // Where each frame of this batch ends on the wire, and how much of `buf` it completes.
    std::array<std::pair<size_t, size_t>, 4> ends{};
    size_t frames = 0;
    size_t batchStart = done;
    wlen_ = 0;
    while (done < buf.size() && frames < ends.size()) {
      size_t n = std::min(kMaxPayload, buf.size() - done);
      // Two full frames fill wbuf_ exactly, so whatever is left waits for the next batch.
      if (frames > 0 && wlen_ + n + kFrameOverhead > kWriteBuf) break;
      appendFrame(kData, buf.data() + done, n);
      done += n;
      ends[frames++] = {wlen_, done};
    }
    auto r = co_await raw_->write({wbuf_.get(), wlen_});
    if (r.err) {
      size_t complete = batchStart;
      for (size_t i = 0; i < frames && ends[i].first <= r.n; ++i) complete = ends[i].second;
      co_return IoResult{complete, r.err};
    }
  }
  co_return IoResult{done, {}};
}

Task<Error> Conn::writeFrame(uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) co_return errFrameTooBig();
  auto self = shared_from_this();
  auto guard = co_await wmu_.lock();
  wlen_ = 0;
  appendFrame(type, payload.data(), payload.size());
  co_return (co_await raw_->write({wbuf_.get(), wlen_})).err;
}

// May move the buffered bytes or overwrite old ones, so pointers into rraw_ do not survive a call.
// read() therefore asks for a new frame only once payloadLen_ is 0.
Task<Error> Conn::fill(size_t n) {
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  if (rend_ - rstart_ >= n) co_return Error();
  // With rstart_ at 60,000 and n at 32,802 the frame would run past the end, so the unread bytes
  // move to the front first.
  if (rstart_ + n > kReadBuf) {
    std::memmove(rraw_.get(), rraw_.get() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  while (rend_ - rstart_ < n) {
    // Asks for as much as fits, not just n, so that one raw read can bring in several frames.
    auto r = co_await raw_->read({rraw_.get() + rend_, kReadBuf - rend_});
    rend_ += r.n;
    if (r.err) {
      // Bytes that arrive together with an error still count when they complete the request.
      if (rend_ - rstart_ >= n) break;
      // The end of data between frames is a clean end; inside a frame it is not.
      if (r.err.is(net::errEOF()) && rend_ > rstart_) co_return net::errUnexpectedEOF();
      co_return r.err;
    }
  }
  co_return Error();
}

Task<Error> Conn::readFrame(uint8_t& type, std::span<const uint8_t>& payload) {
  if (auto err = co_await fill(2)) co_return err;
  size_t sealed = getBE16(rraw_.get() + rstart_);
  if (sealed > kMaxSealed) co_return errFrameTooBig();
  // The length prefix is still unconsumed, so this asks for the whole frame from the same rstart_.
  if (auto err = co_await fill(2 + sealed)) co_return err.is(net::errEOF()) ? net::errUnexpectedEOF() : err;
  // Taken only after both fills, since either may move the data.
  uint8_t* body = rraw_.get() + rstart_ + 2;
  rstart_ += 2 + sealed;
  uint64_t seq = rseq_++;
  if (auto err = readA_.open(seq, body, sealed)) co_return base::errorf("obfs: decrypt seq=%d: %w", seq, err);
  // Cannot wrap around: open() has already refused anything shorter than a tag.
  size_t plain = sealed - kTagSize;
  if (plain < 2) co_return errMalformed();
  size_t record = getBE16(body);
  // Together with the check on n this keeps the payload inside the plaintext. With sealed = 121,
  // plain is 105, record may be at most 103 and n at most 100. Passing it also means that plain is
  // at least 5, so N can be read.
  if (record > plain - 2 || record < 3) co_return errMalformed();
  type = body[2];
  size_t n = getBE16(body + 3);
  if (n > record - 3) co_return errMalformed();
  payload = {body + kPlainHeader, n};
  co_return Error();
}

Task<IoResult> Conn::read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return IoResult{};
  auto self = shared_from_this();
  // Cover, no-data and empty data frames leave payloadLen_ at 0, so the loop goes on and the
  // caller is not handed a zero-byte read.
  while (payloadLen_ == 0) {
    if (closed_) co_return IoResult{0, net::errEOF()};
    uint8_t type = 0;
    std::span<const uint8_t> payload;
    if (auto err = co_await readFrame(type, payload)) co_return IoResult{0, err};
    switch (type) {
      case kData:
        payload_ = payload.data();
        payloadLen_ = payload.size();
        break;
      case kCover:
      case kNoData:
        break;
      default:
        co_return IoResult{0, base::errorf("obfs: unknown frame type %d", type)};
    }
  }
  // A 100-byte payload read with a 40-byte buffer comes out as 40, 40 and 20 bytes, without
  // touching the raw connection in between.
  size_t n = std::min(buf.size(), payloadLen_);
  std::memcpy(buf.data(), payload_, n);
  payload_ += n;
  payloadLen_ -= n;
  co_return IoResult{n, {}};
}

void Conn::startCover() {
  std::random_device rd;
  uint64_t seed = (uint64_t(rd()) << 32) ^ rd();
  asio::co_spawn(ex_, coverLoop(weak_from_this(), coverTimer_, defaultCoverTiming, seed), asio::detached);
}

// Holds only a weak reference while it sleeps, so it does not keep an unused connection alive. The
// timer is shared because the wait may still be finishing after the connection is destroyed; the
// destructor's cancel ends that wait.
Task<> Conn::coverLoop(std::weak_ptr<Conn> weak, std::shared_ptr<asio::steady_timer> timer, CoverTiming timing,
                       uint64_t seed) {
  std::mt19937_64 rng(seed);
  // At least 1, so the remainder below never divides by zero. The defaults give delays of 3,000 to
  // 8,999 ms.
  const auto spread = std::max<int64_t>(timing.spread.count(), 1);
  for (;;) {
    timer->expires_after(timing.minDelay + std::chrono::milliseconds(static_cast<int64_t>(rng() % spread)));
    auto [ec] = co_await timer->async_wait(net::useTuple);
    if (ec) co_return;  // closed
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    // 64 to 1,463 payload bytes, which is 87 to 1,486 on the wire.
    size_t size = kCoverMin + rng() % kCoverSpread;
    auto guard = co_await self->wmu_.lock();
    // Checked again because close() may have run while this waited for the lock.
    if (self->closed_) co_return;
    self->wlen_ = 0;
    self->appendFrame(kCover, nullptr, size);
    auto r = co_await self->raw_->write({self->wbuf_.get(), self->wlen_});
    if (r.err) co_return;
  }
}

}  // namespace obfs
