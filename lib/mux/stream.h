// One stream of a multiplexed session: a byte stream in each direction with credit-based flow
// control. One reader and one writer may use it at the same time, on the network loop.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/mux/session.h"
#include "lib/net/stream.h"

namespace mux {

class Stream final : public net::Stream, public std::enable_shared_from_this<Stream> {
  struct Key {};

 public:
  Stream(Key, std::shared_ptr<Session> sess, uint32_t id, std::string target);

  uint32_t id() const { return id_; }
  // The target text of the open frame.
  const std::string& target() const { return target_; }
  const std::shared_ptr<Session>& session() const { return sess_; }

  // Returns buffered bytes first, even after close or an expired deadline; then "mux: stream
  // reset by peer", end of data (errEOF) after the peer's fin, "mux: session closed" or
  // "mux: i/o timeout".
  net::Task<net::IoResult> read(std::span<uint8_t> buf) override;
  // Sends everything, waiting for credit when the peer has not read enough.
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override;
  // Sends a fin once; reading goes on.
  net::Task<base::Error> closeWrite() override;
  // Kills the stream and sends a fin (never a reset) unless one was sent or the stream was reset.
  void close() override;
  void setReadDeadline(std::optional<net::TimePoint> at) override;
  void setWriteDeadline(std::optional<net::TimePoint> at) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

 private:
  friend class Session;

  // Marks the stream dead, wakes both sides and takes it out of the session's table.
  void kill();
  void notifyReadable() { readWake_.cancel(); }
  void notifyWritable() { writeWake_.cancel(); }
  void dropUnread();

  std::shared_ptr<Session> sess_;
  const uint32_t id_;
  const std::string target_;

  std::deque<Chunk> rbuf_;
  size_t nbuf_ = 0;
  int64_t unacked_ = 0;
  int64_t credit_;
  bool rfin_ = false;
  bool reset_ = false;
  bool wclosed_ = false;
  bool dead_ = false;

  // A waiting reader (writer) sleeps on its timer until the deadline; a notification cancels
  // the wait. Waiters always re-check the state after waking.
  net::asio::steady_timer readWake_;
  net::asio::steady_timer writeWake_;
  std::optional<net::TimePoint> readDeadline_;
  std::optional<net::TimePoint> writeDeadline_;
};

}  // namespace mux
