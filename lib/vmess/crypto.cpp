/*
 * Wraps OpenSSL and zlib behind fixed-size arrays and spans, and works out FNV-1a and the CFB
 * stream by hand. The digests build and free a context per call, while the cipher classes own
 * contexts that make() keys once and the destructor frees. A ycfb also carries its register and
 * position from one call to the next. An aeadCipher seals and opens through separate contexts, and
 * each message sets a new nonce in one of them, so two calls must not use the same context at
 * once.
 */
#include "lib/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

namespace vmess {

namespace {

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// N has to equal the digest's size, 16 for MD5 and 32 for SHA-256, because the final call writes
// the full digest whatever N is. Feeding a and then b gives the digest of their concatenation
// without building it.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, Bytes a, Bytes b = {}) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

Key16 md5(Bytes data) { return digest<16>(EVP_md5(), data); }
Key16 md5(Bytes a, Bytes b) { return digest<16>(EVP_md5(), a, b); }
std::array<uint8_t, 32> sha256(Bytes data) { return digest<32>(EVP_sha256(), data); }

Key16 hmacMD5(Bytes key, Bytes data) {
  Key16 out{};
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

uint32_t crc32(Bytes data) {
  // The leading :: reaches zlib's function of the same name; 0 starts a fresh checksum.
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// The XOR comes before the multiplication, which sets FNV-1a apart from FNV-1, and the product
// wraps modulo 2^32. Empty input returns the starting value.
uint32_t fnv1a(Bytes data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

base::Error randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return base::Error::make("random source: RAND_bytes failed");
  return {};
}

BASE_FIXED_ERROR(errAuthFailed, "cipher: message authentication failed")

base::Result<std::unique_ptr<aesBlock>> aesBlock::make(const Key16& key) {
  // ECB on a single block is bare AES, which is what ycfb and createAuthID() build on.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return base::Error::make("aes: cannot set up the block cipher");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return std::unique_ptr<aesBlock>(new aesBlock(ctx));
}

aesBlock::~aesBlock() { EVP_CIPHER_CTX_free(ctxOf(ctx_)); }

void aesBlock::encrypt(const uint8_t in[16], uint8_t out[16]) {
  int len = 0;
  EVP_EncryptUpdate(ctxOf(ctx_), out, &len, in, 16);
}

// Each output byte goes back into reg, so after 16 bytes reg holds the last ciphertext block and
// its encryption is the next key stream. Splitting the input over several calls gives the same
// result as one call.
void ycfb::xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (used == 16) {
      block->encrypt(reg.data(), ks.data());
      used = 0;
    }
    uint8_t out = src[i] ^ ks[used];
    dst[i] = out;
    reg[used] = out;
    ++used;
  }
}

base::Result<ycfb> newYCFB(const Key16& key, const Key16& iv) {
  auto block = aesBlock::make(key);
  if (!block) return block.error();
  ycfb c;
  c.block = std::move(*block);
  c.reg = iv;
  return c;
}

base::Result<std::unique_ptr<aeadCipher>> aeadCipher::make(Kind kind, Bytes key) {
  const EVP_CIPHER* cipher = kind == Kind::AES128GCM ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  size_t want = kind == Kind::AES128GCM ? 16 : 32;
  // OpenSSL reads the key through a bare pointer, so its length has to be checked first.
  if (key.size() != want) return base::Error::make("aead: bad key length");
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The nonce length is set before the key is loaded; the nonce itself stays unset until each
  // seal() or open().
  bool ok = enc && dec && EVP_EncryptInit_ex(enc, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(enc, nullptr, nullptr, key.data(), nullptr) == 1 &&
            EVP_DecryptInit_ex(dec, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nullptr) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    return base::Error::make("aead: cannot set up the cipher");
  }
  return std::unique_ptr<aeadCipher>(new aeadCipher(enc, dec));
}

aeadCipher::~aeadCipher() {
  EVP_CIPHER_CTX_free(ctxOf(enc_));
  EVP_CIPHER_CTX_free(ctxOf(dec_));
}

// Both ciphers keep the length, so the tag starts at out + plain.size(); for an empty message the
// tag is the whole output. The caller must not repeat a nonce under one key.
bool aeadCipher::seal(const Nonce12& nonce, Bytes plain, uint8_t* out, Bytes aad) {
  EVP_CIPHER_CTX* ctx = ctxOf(enc_);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, out + plain.size(), &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) == 1;
}

bool aeadCipher::open(const Nonce12& nonce, Bytes sealed, uint8_t* out, Bytes aad) {
  if (sealed.size() < kTagSize) return false;
  EVP_CIPHER_CTX* ctx = ctxOf(dec_);
  size_t plainLen = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  // Copied because the control call below takes a non-const pointer.
  std::memcpy(tag, sealed.data() + plainLen, kTagSize);
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (plainLen > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(plainLen)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // The tag is compared only here, after the plain bytes were written, so on false the caller has
  // to discard out.
  return EVP_DecryptFinal_ex(ctx, out + plainLen, &fin) == 1;
}

}  // namespace vmess
