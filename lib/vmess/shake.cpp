/*
 * Implements SHAKE128 as a sponge over a state of 25 64-bit lanes. The constructor XORs the seed
 * into the first 168 bytes of the state, adds the padding and permutes once more, which leaves the
 * first output block ready. Squeezing then reads bytes from that block and permutes again when it
 * runs out, so the output depends only on how many bytes were taken, not on how the calls were
 * split.
 */
#include "lib/vmess/shake.h"

namespace vmess {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rho rotation amounts and pi lane order, walked along the pi cycle starting at lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must be 1 to 63, since a shift by 64 is undefined; the amounts used here all fit.
inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline void xorByte(std::array<uint64_t, 25>& st, size_t i, uint8_t b) {
  // Bytes fill a lane from its low end on any host: byte 10 goes to lane 1, bits 16 to 23.
  st[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

inline uint8_t stateByte(const std::array<uint64_t, 25>& st, size_t i) {
  return static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void keccakF1600(std::array<uint64_t, 25>& st) {
  uint64_t bc[5];
  for (uint64_t rc : kRoundConstants) {
    // theta
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // rho and pi
    uint64_t t = st[1];
    // t carries the lane just displaced: old lane 1 goes to lane 10 rotated by 1, old lane 10 to
    // lane 7 rotated by 3, and so on until lane 1 is refilled. Lane 0 neither moves nor rotates.
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      uint64_t next = st[j];
      st[j] = rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because each new lane needs the old values of its two neighbours.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    // iota
    st[0] ^= rc;
  }
}

shake128::shake128(std::span<const uint8_t> seed) {
  size_t at = 0;
  for (uint8_t b : seed) {
    xorByte(st_, at++, b);
    // A seed that exactly fills a block is permuted here, so the padding below starts a new block
    // at byte 0.
    if (at == kRate) {
      keccakF1600(st_);
      at = 0;
    }
  }
  // SHAKE domain bits and the final bit of the pad10*1 rule.
  xorByte(st_, at, 0x1f);
  // After a 16-byte seed the padding touches bytes 16 and 167. If 167 bytes are pending, both
  // values fall on the last byte and combine to 0x9f.
  xorByte(st_, kRate - 1, 0x80);
  keccakF1600(st_);
  pos_ = 0;
}

void shake128::squeeze(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The permutation waits until another byte is really wanted.
    if (pos_ == kRate) {
      keccakF1600(st_);
      pos_ = 0;
    }
    out[i] = stateByte(st_, pos_++);
  }
}

}  // namespace vmess
