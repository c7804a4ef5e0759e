// An in-memory stream connection for tests and fuzz harnesses: two ends joined by two byte
// queues, on one executor. Behaves like a TCP connection: half-close gives the far reader end
// of data, close fails later operations on this end, deadlines wake waiting operations.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "lib/net/stream.h"

namespace testsupport {

class MemStream final : public net::Stream {
 public:
  struct Pipe;
  MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, net::Executor ex);
  ~MemStream() override;

  net::Task<net::IoResult> read(std::span<uint8_t> buf) override;
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override;
  net::Task<base::Error> closeWrite() override;
  void close() override;
  void setReadDeadline(std::optional<net::TimePoint> at) override;
  void setWriteDeadline(std::optional<net::TimePoint> at) override;
  std::string localAddr() const override { return "mem:local"; }
  std::string remoteAddr() const override { return "mem:remote"; }

  // Unread bytes waiting for this end.
  size_t buffered() const;

 private:
  std::shared_ptr<Pipe> in_, out_;
  std::optional<net::TimePoint> readDeadline_, writeDeadline_;
  bool closed_ = false;
};

using MemStreamPtr = std::shared_ptr<MemStream>;

// Two connected ends. Each direction holds at most `capacity` unread bytes; a writer waits
// while the queue is full.
std::pair<MemStreamPtr, MemStreamPtr> memPipe(net::Executor ex,
                                              size_t capacity = std::numeric_limits<size_t>::max());

}  // namespace testsupport
