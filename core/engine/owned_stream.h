// OwnedStream: the one owner of a stream connection, which closes it when the owner goes, so no
// way out of the code holding it has to remember to. Others may still hold the StreamPtr (the
// copying tasks of a relay); once it is closed their pending and later operations fail.
#pragma once

#include "lib/net/stream.h"

namespace core {

class OwnedStream {
 public:
  OwnedStream() = default;
  // `loop` is the executor the stream's operations run on; closing always happens there.
  OwnedStream(net::StreamPtr stream, net::Executor loop) : stream_(std::move(stream)), loop_(std::move(loop)) {}
  ~OwnedStream() { close(); }

  OwnedStream(OwnedStream&& other) noexcept = default;
  OwnedStream& operator=(OwnedStream&& other) noexcept {
    if (this != &other) {
      close();
      stream_ = std::move(other.stream_);
      loop_ = std::move(other.loop_);
    }
    return *this;
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;

  explicit operator bool() const { return stream_ != nullptr; }
  // The stream, or null once closed (or moved from).
  const net::StreamPtr& get() const { return stream_; }
  net::Stream& operator*() const { return *stream_; }
  net::Stream* operator->() const { return stream_.get(); }

  // Closes the stream and lets go of it; nothing when there is none. On the loop it is closed
  // at once; from any other thread the close is posted to the loop.
  void close();

 private:
  net::StreamPtr stream_;
  net::Executor loop_;
};

}  // namespace core
