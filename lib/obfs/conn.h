// An obfuscated connection: a stream connection whose bytes travel in length-prefixed,
// ChaCha20-Poly1305-sealed frames over a raw connection, with cover frames of random size sent
// at random intervals. Nothing on the wire is fixed. Runs on the network loop.
//
// Frame on the wire: L (2 bytes, big-endian), then L sealed bytes. Plaintext: R (2), type (1),
// N (2), N payload bytes, and bytes a reader ignores. Types: 0 data, 1 cover, 2 no data.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "lib/net/async_mutex.h"
#include "lib/net/stream.h"
#include "lib/obfs/aead.h"
#include "lib/obfs/keys.h"

namespace obfs {

inline constexpr size_t kMaxPayload = 32768;     // largest payload of a frame we send
inline constexpr size_t kMaxSealed = 32800;      // largest sealed length we accept
inline constexpr size_t kPlainHeader = 5;        // R, type, N
inline constexpr size_t kFrameOverhead = 2 + kPlainHeader + kTagSize;  // L = N + 21

enum FrameType : uint8_t { kData = 0, kCover = 1, kNoData = 2 };

// When cover frames go out: after minDelay plus a random 0 to spread-1 ms, again and again.
// A package default, copied into each connection when it is made (tests shorten it before they
// make connections).
struct CoverTiming {
  std::chrono::milliseconds minDelay{3000};
  std::chrono::milliseconds spread{6000};
};
inline CoverTiming defaultCoverTiming;

// Cover payload sizes: 64 plus a random 0 to 1,399 bytes.
inline constexpr size_t kCoverMin = 64;
inline constexpr size_t kCoverSpread = 1400;

class Conn final : public net::Stream, public std::enable_shared_from_this<Conn> {
  struct Key {};

 public:
  // A connection over `raw` after a completed handshake; starts the cover task.
  static std::shared_ptr<Conn> create(net::Executor ex, net::StreamPtr raw, const SessionKeys& keys);
  Conn(Key, net::Executor ex, net::StreamPtr raw, const SessionKeys& keys);
  ~Conn() override;

  net::Task<net::IoResult> read(std::span<uint8_t> buf) override;
  // Cuts `buf` into data frames of at most 32,768 bytes. n counts the bytes of frames that were
  // written completely.
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override;
  // The protocol has no half-close: this ends the raw connection's sending side.
  net::Task<base::Error> closeWrite() override;
  // Stops the cover task, makes later reads return end of data and closes the raw connection.
  void close() override;
  void setReadDeadline(std::optional<net::TimePoint> at) override { raw_->setReadDeadline(at); }
  void setWriteDeadline(std::optional<net::TimePoint> at) override { raw_->setWriteDeadline(at); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

  const net::StreamPtr& raw() const { return raw_; }

  // Writes one frame of any type (the cover task uses type 1); for tests of the peer's reader.
  net::Task<base::Error> writeFrame(uint8_t type, std::span<const uint8_t> payload);

 private:
  void startCover();
  static net::Task<> coverLoop(std::weak_ptr<Conn> weak, std::shared_ptr<net::asio::steady_timer> timer,
                               CoverTiming timing, uint64_t seed);
  // Appends one sealed frame to wbuf_ (wmu_ held); a null `data` sends n zero bytes.
  void appendFrame(uint8_t type, const uint8_t* data, size_t n);
  // Reads the next frame into rraw_ and points payload_ at its payload.
  net::Task<base::Error> readFrame(uint8_t& type, std::span<const uint8_t>& payload);
  // Makes at least n bytes from rstart_ available in rraw_.
  net::Task<base::Error> fill(size_t n);

  net::Executor ex_;
  net::StreamPtr raw_;
  Aead writeA_;
  Aead readA_;

  net::AsyncMutex wmu_;
  uint64_t wseq_ = 0;
  std::unique_ptr<uint8_t[]> wbuf_;  // sealed frames of one raw write
  size_t wlen_ = 0;

  uint64_t rseq_ = 0;
  std::unique_ptr<uint8_t[]> rraw_;  // received raw bytes; frames are opened in place
  size_t rstart_ = 0, rend_ = 0;
  const uint8_t* payload_ = nullptr;  // unread data of the current frame, inside rraw_
  size_t payloadLen_ = 0;

  bool closed_ = false;
  std::shared_ptr<net::asio::steady_timer> coverTimer_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace obfs
