/*
 * Seals and opens frames in place with OpenSSL's ChaCha20-Poly1305. The constructor sets the key
 * once in two contexts, and each call then sets only the nonce made from the caller's sequence
 * number. The caller must not seal two messages with the same number under one key. Failures to
 * seal end the process, while a failed open is an ordinary error.
 */
#include "lib/obfs/aead.h"

#include <openssl/evp.h>

#include "lib/obfs/openssl_failure.h"

namespace obfs {

namespace {

BASE_FIXED_ERROR(errAuth, "chacha20poly1305: message authentication failed")

}  // namespace

std::array<uint8_t, kNonceSize> nonceFor(uint64_t seq) {
  std::array<uint8_t, kNonceSize> n{};
  // For seq 258 (0x0102), n[11] is 2, n[10] is 1 and the rest stay zero.
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

Aead::Aead(const std::array<uint8_t, 32>& key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  if (!enc_ || !dec_) opensslFailed("cipher context");
  if (EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    opensslFailed("ChaCha20-Poly1305 key setup");
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void Aead::seal(uint64_t seq, uint8_t* data, size_t len) {
  auto nonce = nonceFor(seq);
  int out = 0, fin = 0;
  // The null cipher and key keep those set in the constructor. `data` must have room for kTagSize
  // bytes after `len`, where the tag goes.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(enc_, data, &out, data, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(enc_, data + out, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + len) != 1)
    opensslFailed("ChaCha20-Poly1305 seal");
}

base::Error Aead::open(uint64_t seq, uint8_t* data, size_t len) {
  // Also keeps the subtraction below from wrapping around.
  if (len < kTagSize) return errAuth();
  size_t ctLen = len - kTagSize;
  auto nonce = nonceFor(seq);
  int out = 0, fin = 0;
  // The tag is checked only in the final step, after the plaintext has overwritten the ciphertext,
  // so on an error the contents of `data` must not be used.
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(dec_, data, &out, data, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + ctLen) != 1 ||
      EVP_DecryptFinal_ex(dec_, data + out, &fin) != 1)
    return errAuth();
  return {};
}

}  // namespace obfs
