// The cryptographic building blocks of VMess: thin wrappers over OpenSSL for the primitives it
// offers (digests, HMAC-MD5, AES, the two AEADs, CRC-32 from zlib, the random source), and the
// two small algorithms VMess defines itself (FNV-1a and its AES-128 CFB stream).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/result.h"

namespace vmess {

using Key16 = std::array<uint8_t, 16>;
using Nonce12 = std::array<uint8_t, 12>;
using Bytes = std::span<const uint8_t>;

Key16 md5(Bytes data);
Key16 md5(Bytes a, Bytes b);  // MD5 of a followed by b
std::array<uint8_t, 32> sha256(Bytes data);
Key16 hmacMD5(Bytes key, Bytes data);
uint32_t crc32(Bytes data);  // IEEE polynomial
// FNV-1a, 32 bits.
uint32_t fnv1a(Bytes data);
// Fills `out` from the system's cryptographic random source.
base::Error randomBytes(std::span<uint8_t> out);

// "cipher: message authentication failed": an AEAD open found the data altered.
const base::Error& errAuthFailed();

// One AES-128 key for single-block encryption.
class aesBlock {
 public:
  static base::Result<std::unique_ptr<aesBlock>> make(const Key16& key);
  ~aesBlock();
  void encrypt(const uint8_t in[16], uint8_t out[16]);

 private:
  explicit aesBlock(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_CIPHER_CTX
};

// AES-128 in CFB mode with 128-bit feedback, as the legacy header uses it.
struct ycfb {
  std::unique_ptr<aesBlock> block;
  std::array<uint8_t, 16> reg{};  // feedback register, starts as the IV
  std::array<uint8_t, 16> ks{};   // current key-stream block
  size_t used = 16;               // key-stream bytes used; 16 makes the first byte encrypt the IV

  // Encrypts `n` bytes from `src` into `dst` (they may be the same). The first block's key
  // stream does not depend on the data, so within it the same call also decrypts.
  void xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n);
};
base::Result<ycfb> newYCFB(const Key16& key, const Key16& iv);

// An AEAD with a 12-byte nonce and a 16-byte tag, keyed once and reused for every message.
class aeadCipher {
 public:
  enum class Kind { AES128GCM, ChaCha20Poly1305 };
  static constexpr size_t kTagSize = 16;

  // AES-128-GCM takes a 16-byte key, ChaCha20-Poly1305 a 32-byte key.
  static base::Result<std::unique_ptr<aeadCipher>> make(Kind kind, Bytes key);
  ~aeadCipher();
  aeadCipher(const aeadCipher&) = delete;
  aeadCipher& operator=(const aeadCipher&) = delete;

  // Writes the sealed message (plain.size() + 16 bytes: ciphertext, then the tag) to `out`, which
  // may start at plain.data(). False when the library fails.
  bool seal(const Nonce12& nonce, Bytes plain, uint8_t* out, Bytes aad = {});
  // Writes sealed.size() - 16 plain bytes to `out` (which may start at sealed.data()); false
  // when the message is shorter than a tag or does not authenticate.
  bool open(const Nonce12& nonce, Bytes sealed, uint8_t* out, Bytes aad = {});

 private:
  aeadCipher(void* enc, void* dec) : enc_(enc), dec_(dec) {}
  void* enc_;  // EVP_CIPHER_CTX keyed for sealing
  void* dec_;  // EVP_CIPHER_CTX keyed for opening
};

}  // namespace vmess
