/*
 * Moves bytes between a stream's callers and its session, with credit limiting how much may be
 * sent. read() empties the chunk queue and reports consumed bytes to the peer in window updates,
 * while write() spends credit one frame at a time and sleeps when none is left. Both sleep on a
 * timer that kill() or a changed deadline cancels, then look at the shared flags again.
 */
#include "lib/mux/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/mux/frame.h"

namespace mux {

using base::Error;
using net::Clock;
using net::IoResult;
using net::Task;
namespace asio = net::asio;

namespace {

bool passed(const std::optional<net::TimePoint>& dl) { return dl && *dl <= Clock::now(); }

}  // namespace

Stream::Stream(Key, std::shared_ptr<Session> sess, uint32_t id, std::string target)
    : sess_(std::move(sess)),
      id_(id),
      target_(std::move(target)),
      credit_(kInitialCredit),
      readWake_(sess_->ex_, net::TimePoint::max()),
      writeWake_(sess_->ex_, net::TimePoint::max()) {}

void Stream::kill() {
  if (dead_) return;
  dead_ = true;
  notifyReadable();
  notifyWritable();
  sess_->removeStream(id_, this);
}

void Stream::dropUnread() {
  for (auto& c : rbuf_) sess_->recycleChunk(std::move(c));
  rbuf_.clear();
  nbuf_ = 0;
}

Task<IoResult> Stream::read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  // An empty buffer gives zero bytes and no error, even on a reset or finished stream.
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    if (nbuf_ > 0) {
      size_t n = 0;
      while (n < buf.size() && !rbuf_.empty()) {
        auto& front = rbuf_.front();
        // With chunks of 4 and 8 unread bytes and room for 10, this takes 4, then 6; the second
        // chunk stays queued with 2 left.
        size_t take = std::min(buf.size() - n, front.len - front.off);
        std::memcpy(buf.data() + n, front.buf.get() + front.off, take);
        n += take;
        front.off += take;
        if (front.off == front.len) {
          sess_->recycleChunk(std::move(front));
          rbuf_.pop_front();
        }
      }
      nbuf_ -= n;
      unacked_ += static_cast<int64_t>(n);
      int64_t increment = 0;
      // Small reads add up until a batch is due, so not every read costs a frame. The count is
      // zeroed before the write suspends.
      if (unacked_ >= kWindowUpdateBatch) increment = std::exchange(unacked_, 0);
      if (increment > 0) {
        uint8_t p[4];
        putLE32(p, static_cast<uint32_t>(increment));
        co_await sess_->writeFrame(kWindowUpdate, id_, p);
      }
      co_return IoResult{n, {}};
    }
    if (reset_) co_return IoResult{0, errStreamReset()};
    if (rfin_ || dead_) co_return IoResult{0, net::errEOF()};
    if (passed(readDeadline_)) co_return IoResult{0, errTimeout()};

    // Nothing suspends between the checks above and this wait, so on the loop no notification can
    // slip in between.
    readWake_.expires_at(readDeadline_.value_or(net::TimePoint::max()));
    co_await readWake_.async_wait(net::useTuple);

    if (passed(readDeadline_)) co_return IoResult{0, errTimeout()};
    if (sess_->IsClosed() && nbuf_ == 0) co_return IoResult{0, errSessionClosed()};
  }
}

Task<IoResult> Stream::write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  size_t sent = 0;
  while (sent < buf.size()) {
    if (wclosed_) co_return IoResult{sent, errStreamClosed()};
    if (reset_) co_return IoResult{sent, errStreamReset()};
    auto n = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(buf.size() - sent), int64_t{kMaxPayload}, credit_}));
    if (n == 0) {
      if (passed(writeDeadline_)) co_return IoResult{sent, errTimeout()};
      writeWake_.expires_at(writeDeadline_.value_or(net::TimePoint::max()));
      co_await writeWake_.async_wait(net::useTuple);
      if (passed(writeDeadline_)) co_return IoResult{sent, errTimeout()};
      if (sess_->IsClosed()) co_return IoResult{sent, errSessionClosed()};
      if (dead_) co_return IoResult{sent, errStreamClosed()};
      continue;
    }
    // Taken before the write suspends, so credit arriving meanwhile is added to the reduced
    // balance.
    credit_ -= static_cast<int64_t>(n);
    if (dead_) co_return IoResult{sent, errStreamClosed()};
    auto err = co_await sess_->writeFrame(kData, id_, buf.subspan(sent, n));
    // The count covers whole frames written earlier, not the one that failed.
    if (err) co_return IoResult{sent, err};
    sent += n;
  }
  co_return IoResult{sent, {}};
}

Task<Error> Stream::closeWrite() {
  auto self = shared_from_this();
  if (wclosed_) co_return Error();
  // Set before suspending, so a second call during the write sends no second fin.
  wclosed_ = true;
  if (sess_->IsClosed()) co_return Error();
  co_return co_await sess_->writeFrame(kFin, id_, {});
}

void Stream::close() {
  // Must be worked out before wclosed_ is set on the next line, or no fin would ever be due.
  bool finDue = !wclosed_ && !reset_;
  wclosed_ = true;
  kill();
  if (finDue && !sess_->IsClosed()) sess_->sendDetached(kFin, id_);
}

void Stream::setReadDeadline(std::optional<net::TimePoint> at) {
  readDeadline_ = at;
  notifyReadable();
}

void Stream::setWriteDeadline(std::optional<net::TimePoint> at) {
  writeDeadline_ = at;
  notifyWritable();
}

std::string Stream::localAddr() const { return sess_->conn_->localAddr(); }
std::string Stream::remoteAddr() const { return sess_->conn_->remoteAddr(); }

}  // namespace mux
