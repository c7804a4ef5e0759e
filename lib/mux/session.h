// A multiplexed session: many independent byte streams over one reliable, ordered carrier
// connection. A session with a handler accepts the streams its peer opens (the listener side);
// one without a handler only opens streams.
//
// Everything runs on the network loop: the reading task, the liveness task, the streams and the
// handler tasks. Only Close(), Done(), IsClosed() and rtt() may be called from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/mux/errors.h"
#include "lib/net/async_mutex.h"
#include "lib/net/event.h"
#include "lib/net/stream.h"

namespace mux {

class Stream;

// A received data payload: a buffer of the largest payload size (left uninitialised) and the
// part of it that holds data, of which `off` bytes were read already.
struct Chunk {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  size_t off = 0;
};

using StreamPtr = std::shared_ptr<Stream>;
// Runs in a new task for every stream the peer opens.
using Handler = std::function<net::Task<>(StreamPtr)>;

// Package defaults, copied into each session when it is created.
inline std::atomic<std::chrono::nanoseconds> defaultPingInterval{std::chrono::seconds(10)};
inline std::atomic<std::chrono::nanoseconds> defaultPingTimeout{std::chrono::seconds(40)};

class Session : public std::enable_shared_from_this<Session> {
  struct Key {};

 public:
  Session(Key, net::Executor ex, net::StreamPtr conn, Handler handler);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream to `target`. The peer does not answer; the stream is usable at once.
  net::Task<base::Result<StreamPtr>> Open(std::string target);
  // Open with a time limit ("mux: open timeout"); a stream that opens after the limit is closed.
  net::Task<base::Result<StreamPtr>> OpenTimeout(std::string target, net::Clock::duration timeout);

  // Closes the session and its carrier; every stream dies. Any thread; always succeeds.
  void Close();
  // Fired once when the session dies.
  const net::EventPtr& Done() const { return die_; }
  bool IsClosed() const { return dead_.load(std::memory_order_acquire); }

  // Last measured round-trip time of a ping (zero before the first pong).
  std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rttNs_.load(std::memory_order_relaxed)); }
  // Registered streams.
  int64_t activeStreams() const { return nActive_; }
  bool isListener() const { return isListener_; }
  const net::StreamPtr& carrier() const { return conn_; }

 private:
  friend class Stream;
  friend std::shared_ptr<Session> NewSession(net::Executor, net::StreamPtr, Handler);

  void start();
  net::Task<> readLoop();
  net::Task<> livenessLoop();
  void onData(uint32_t id, Chunk&& chunk);
  void onControl(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void shutdown();

  // Sends one frame as one write on the carrier; a failed write closes the session.
  net::Task<base::Error> writeFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  // Sends a frame without making the caller wait for it (control frames from the reading task,
  // so that it never stops reading because the carrier is slow to take our writes).
  void sendDetached(uint8_t type, uint32_t id);

  StreamPtr registerStream(uint32_t id, std::string target);
  void removeStream(uint32_t id, const Stream* st);

  // Buffers for received payloads, reused so that steady traffic does not allocate.
  Chunk takeChunk();
  void recycleChunk(Chunk&& chunk);

  net::Executor ex_;
  net::StreamPtr conn_;
  Handler handler_;
  bool isListener_;

  std::unordered_map<uint32_t, StreamPtr> streams_;
  int64_t nActive_ = 0;
  std::atomic<uint32_t> nextID_{0};

  net::EventPtr die_;
  std::atomic<bool> dead_{false};

  net::AsyncMutex wmu_;

  net::TimePoint lastRecv_;
  std::optional<net::TimePoint> pingSent_;
  bool pingInFlight_ = false;
  std::atomic<int64_t> rttNs_{0};
  std::chrono::nanoseconds pingInterval_;
  std::chrono::nanoseconds pingTimeout_;
  net::asio::steady_timer livenessTimer_;

  std::vector<std::unique_ptr<uint8_t[]>> spareChunks_;
  std::unique_ptr<uint8_t[]> wbuf_;  // the frame being written; used by whoever holds wmu_
};

// Starts a session on `conn` (its reading and liveness tasks run on `ex`, the network loop).
// With a handler the session accepts the streams the peer opens.
std::shared_ptr<Session> NewSession(net::Executor ex, net::StreamPtr conn, Handler handler = {});

}  // namespace mux
