// The multiplexer's wire format: a 9-byte header (type, stream id, payload length; integers
// little-endian) followed by the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mux {

enum FrameType : uint8_t {
  kOpen = 0,
  kData = 1,
  kFin = 2,
  kReset = 3,
  kPing = 4,
  kWindowUpdate = 5,
  kPong = 6,
};

inline constexpr size_t kHeaderSize = 9;
// Limits both directions: writeFrame() refuses a larger payload, and readLoop() ends the session
// on a longer one, since its data buffers hold exactly this much.
inline constexpr uint32_t kMaxPayload = 32768;
inline constexpr int64_t kInitialCredit = 1048576;
inline constexpr int64_t kMaxCredit = 4194304;
// Per stream, and equal to the initial credit; a data frame that would push the unread bytes past
// it gets the stream reset.
inline constexpr size_t kMaxUnread = 1048576;
inline constexpr int64_t kWindowUpdateBatch = 262144;
inline constexpr int64_t kMaxStreams = 4096;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

// Shifts instead of copying memory, so the host's byte order does not matter: 32768 (0x8000)
// becomes 00 80 00 00.
inline void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void encodeHeader(uint8_t* out, const FrameHeader& h) {
  out[0] = h.type;
  putLE32(out + 1, h.id);
  putLE32(out + 5, h.length);
}

inline FrameHeader decodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  return FrameHeader{in[0], getLE32(in.data() + 1), getLE32(in.data() + 5)};
}

}  // namespace mux
