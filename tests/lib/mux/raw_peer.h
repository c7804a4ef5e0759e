// The far end of a session under test, speaking raw frames written out byte by byte here (not
// through the package's own encoder), so that the wire format itself is checked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "tests/support/mem_pipe.h"

namespace muxtest {

using namespace std::chrono_literals;

struct RawFrame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> rawFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload,
                                     std::optional<uint32_t> lengthField = std::nullopt) {
  uint32_t len = lengthField.value_or(static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> out(9 + payload.size());
  out[0] = type;
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    out[5 + i] = static_cast<uint8_t>(len >> (8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + 9);
  return out;
}

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class RawPeer {
 public:
  // A session (listener when `handler` is set) on one end of an in-memory pipe; this object
  // holds the other end.
  RawPeer(net::Executor ex, mux::Handler handler = {}) {
    auto [a, b] = testsupport::memPipe(ex);
    sess = mux::NewSession(ex, a, std::move(handler));
    raw = b;
  }

  net::Task<> send(uint8_t type, uint32_t id, std::span<const uint8_t> payload = {}) {
    auto f = rawFrame(type, id, payload);
    auto r = co_await raw->write(f);
    EXPECT_FALSE(r.err) << r.err.message();
  }

  // The next frame the session sent, skipping pings and pongs; nullopt when none arrives
  // within `wait`.
  net::Task<std::optional<RawFrame>> next(net::Clock::duration wait = 2s) {
    for (;;) {
      raw->setReadDeadline(net::Clock::now() + wait);
      uint8_t hdr[9];
      auto r = co_await net::readFull(*raw, hdr);
      raw->setReadDeadline(std::nullopt);
      if (r.err) co_return std::nullopt;
      RawFrame f;
      f.type = hdr[0];
      f.id = mux::getLE32(hdr + 1);
      f.payload.resize(mux::getLE32(hdr + 5));
      auto p = co_await net::readFull(*raw, f.payload);
      if (p.err) co_return std::nullopt;
      if (f.type == mux::kPing || f.type == mux::kPong) continue;
      co_return f;
    }
  }

  std::shared_ptr<mux::Session> sess;
  testsupport::MemStreamPtr raw;
};

}  // namespace muxtest
