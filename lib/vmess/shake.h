// SHAKE128 as an unbounded output stream. The VMess length masks need two bytes per chunk for
// the life of a connection; OpenSSL 3.0 can only produce SHAKE output in one call, so the sponge
// (Keccak-f[1600]) is kept here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vmess {

class shake128 {
 public:
  static constexpr size_t kRate = 168;  // bytes of output per permutation

  explicit shake128(std::span<const uint8_t> seed);  // absorbs the whole seed and pads it
  // The next n bytes of output.
  void squeeze(uint8_t* out, size_t n);

 private:
  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;  // output bytes already taken from the current block
};

// Keccak-f[1600], the 24-round permutation.
void keccakF1600(std::array<uint64_t, 25>& st);

// The length masks of one direction: SHAKE128 of the direction's IV, two bytes per chunk.
struct shakeParser {
  shake128 s;
  std::array<uint8_t, 2> buf{};

  // The next two bytes of the stream as a big-endian 16-bit value.
  uint16_t next() {
    s.squeeze(buf.data(), 2);
    return static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  }
};

inline shakeParser newShakeParser(std::span<const uint8_t> iv) { return shakeParser{shake128(iv)}; }

}  // namespace vmess
