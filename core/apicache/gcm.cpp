/*
 * Seals and opens short texts with AES-256-GCM through OpenSSL. Both directions derive the key
 * from the context with gcmKey, so a text opens only under the context it was sealed with. The
 * nonce travels in front of the ciphertext and the tag behind it, so the sealed bytes and the
 * context are enough to open them.
 */
#include "core/apicache/gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "core/settings/secrets.h"

namespace core {

namespace {
// 12 bytes is also OpenSSL's default nonce length for GCM, so no call is needed to set it.
constexpr size_t kNonce = 12, kTag = 16;
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
}  // namespace

std::array<uint8_t, 32> gcmKey(std::string_view context) {
  const auto& secret = gcmSecret();
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, secret.data(), secret.size());
  EVP_DigestUpdate(md, context.data(), context.size());
  EVP_DigestFinal_ex(md, key.data(), &len);
  EVP_MD_CTX_free(md);
  return key;
}

base::Result<Bytes> gcmSeal(std::string_view plaintext, std::string_view context) {
  auto key = gcmKey(context);
  // GCM ciphertext is as long as its plaintext: 36 bytes of text make 12 + 36 + 16 = 64.
  Bytes out(kNonce + plaintext.size() + kTag);
  // The key is the same for each text of a context, so the nonce must be fresh each time; GCM
  // breaks down when a nonce repeats under one key.
  if (RAND_bytes(out.data(), kNonce) != 1) return base::Error::make("crypto/rand: random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len,
                              reinterpret_cast<const uint8_t*>(plaintext.data()), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plaintext.size()) == 1;
  // Wiped before the result is looked at, so the failure path clears the key as well.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return base::Error::make("cipher: seal failed");
  return out;
}

base::Result<std::string> gcmOpen(std::string_view data, std::string_view context) {
  // Also keeps the subtraction below from wrapping; exactly 28 bytes is an empty text.
  if (data.size() < kNonce + kTag) return base::Error::make("ciphertext too short");
  auto key = gcmKey(context);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t ctLen = data.size() - kNonce - kTag;
  std::string out(ctLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until then `out` holds
  // unverified text, so it is returned only when the whole chain succeeds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &len, in + kNonce,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<uint8_t*>(in + kNonce + ctLen)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return base::Error::make("cipher: message authentication failed");
  return out;
}

}  // namespace core
