// ChaCha20-Poly1305 for one direction of an obfuscated connection: 32-byte key, 12-byte nonce
// (four zero bytes and the frame's sequence number, big-endian), 16-byte tag, no additional
// data. Works in place and keeps its cipher context, so sealing a frame allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace obfs {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;

std::array<uint8_t, kNonceSize> nonceFor(uint64_t seq);

class Aead {
 public:
  explicit Aead(const std::array<uint8_t, 32>& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts data[0, len) in place and writes the tag to data[len, len + 16).
  void seal(uint64_t seq, uint8_t* data, size_t len);
  // Checks and decrypts data[0, len) (ciphertext followed by the tag) in place; on success the
  // plaintext is data[0, len - 16).
  base::Error open(uint64_t seq, uint8_t* data, size_t len);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

}  // namespace obfs
