/*
 * Joins two stream ends by two byte queues, one for each direction, so that what one end writes
 * the other reads. read and write are loops: they look at the shared state, do what they can, and
 * otherwise sleep on a timer in the queue and look again from the top. Whatever changes that
 * state, be it moved bytes, a half-close, a close or a new deadline, cancels the timer a sleeper
 * may be waiting on. There are no locks, so both ends must run on one executor without
 * overlapping.
 */
#include "tests/support/mem_pipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace testsupport {

using net::IoResult;
using net::Task;

// The timers serve as condition variables: expiry is the deadline, cancel() is the notification.
// Bytes from off to the end of data are unread, and off stays within data.size().
struct MemStream::Pipe {
  Pipe(net::Executor ex, size_t cap)
      : capacity(cap), readerWake(ex, net::TimePoint::max()), writerWake(ex, net::TimePoint::max()) {}
  size_t available() const { return data.size() - off; }
  std::vector<uint8_t> data;
  size_t off = 0;
  size_t capacity;
  bool writeClosed = false;  // the writing end finished: the reader gets end of data
  bool readClosed = false;   // the reading end is gone: writes fail
  net::asio::steady_timer readerWake;
  net::asio::steady_timer writerWake;
};

namespace {

bool passed(const std::optional<net::TimePoint>& dl) { return dl && *dl <= net::Clock::now(); }

BASE_FIXED_ERROR(errBrokenPipe, "write: broken pipe")

}  // namespace

MemStream::MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, net::Executor)
    : in_(std::move(in)), out_(std::move(out)) {}

MemStream::~MemStream() { close(); }

size_t MemStream::buffered() const { return in_->available(); }

Task<IoResult> MemStream::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return IoResult{0, net::errClosed()};
    if (buf.empty()) co_return IoResult{};
    // Waiting bytes come before end of data and the deadline, so bytes queued before a half-close
    // are still delivered, even to a late reader.
    if (size_t avail = in_->available()) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), in_->data.data() + in_->off, n);
      in_->off += n;
      if (in_->off == in_->data.size()) {
        in_->data.clear();
        in_->off = 0;
      } else if (in_->off > (1u << 20) && in_->off > in_->data.size() / 2) {
        // Erasing only a prefix larger than the rest keeps the copying cheap: with 3 MiB stored
        // and 2 MiB read, 1 MiB moves.
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<ptrdiff_t>(in_->off));
        in_->off = 0;
      }
      in_->writerWake.cancel();
      co_return IoResult{n, {}};
    }
    if (in_->writeClosed) co_return IoResult{0, net::errEOF()};
    if (passed(readDeadline_)) co_return IoResult{0, net::errTimeout()};
    auto in = in_;  // the pipe outlives a close() during the wait
    in->readerWake.expires_at(readDeadline_.value_or(net::TimePoint::max()));
    co_await in->readerWake.async_wait(net::useTuple);
  }
}

Task<IoResult> MemStream::write(std::span<const uint8_t> buf) {
  size_t sent = 0;
  auto out = out_;
  while (sent < buf.size()) {
    if (closed_ || out->writeClosed) co_return IoResult{sent, net::errClosed()};
    if (out->readClosed) co_return IoResult{sent, errBrokenPipe()};
    size_t avail = out->available();
    // Capacity counts unread bytes, not the read prefix still stored. With capacity 4, a 10-byte
    // write queues 4 and sleeps until a read makes room.
    size_t space = out->capacity > avail ? out->capacity - avail : 0;
    if (space == 0) {
      if (passed(writeDeadline_)) co_return IoResult{sent, net::errTimeout()};
      out->writerWake.expires_at(writeDeadline_.value_or(net::TimePoint::max()));
      co_await out->writerWake.async_wait(net::useTuple);
      continue;
    }
    size_t n = std::min(space, buf.size() - sent);
    out->data.insert(out->data.end(), buf.begin() + static_cast<ptrdiff_t>(sent),
                     buf.begin() + static_cast<ptrdiff_t>(sent + n));
    sent += n;
    out->readerWake.cancel();
  }
  co_return IoResult{sent, {}};
}

Task<base::Error> MemStream::closeWrite() {
  if (closed_) co_return net::errClosed();
  out_->writeClosed = true;
  out_->readerWake.cancel();
  co_return base::Error();
}

void MemStream::close() {
  if (closed_) return;
  closed_ = true;
  out_->writeClosed = true;
  // The peer's writes now fail, while its reads drain the queue before seeing the end. All four
  // timers are cancelled because either end may be asleep in either direction.
  in_->readClosed = true;
  out_->readerWake.cancel();
  out_->writerWake.cancel();
  in_->readerWake.cancel();
  in_->writerWake.cancel();
}

void MemStream::setReadDeadline(std::optional<net::TimePoint> at) {
  readDeadline_ = at;
  // Wakes a sleeping read, which then times out or sleeps again under the new deadline.
  in_->readerWake.cancel();
}

void MemStream::setWriteDeadline(std::optional<net::TimePoint> at) {
  writeDeadline_ = at;
  out_->writerWake.cancel();
}

std::pair<MemStreamPtr, MemStreamPtr> memPipe(net::Executor ex, size_t capacity) {
  auto ab = std::make_shared<MemStream::Pipe>(ex, capacity);
  auto ba = std::make_shared<MemStream::Pipe>(ex, capacity);
  return {std::make_shared<MemStream>(ba, ab, ex), std::make_shared<MemStream>(ab, ba, ex)};
}

}  // namespace testsupport
