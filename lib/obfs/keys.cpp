#include "lib/obfs/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>

#include "lib/base/format.h"
#include "lib/obfs/openssl_failure.h"

namespace obfs {

using base::Error;

namespace {

// Both ends must use the same salt and info strings; a change to any of them gives different keys,
// and the first frame then fails to open.
constexpr std::string_view kSalt = "talvex/obfs/v1";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

Key32 randScalar() {
  Key32 k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) opensslFailed("random source");
  // Clears the low three bits and the top bit and sets the one below it: a first byte of 0xFF
  // becomes 0xF8, and a last byte of 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Key32 publicKey(const Key32& scalar) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) opensslFailed("X25519 key");
  Key32 pub;
  size_t len = pub.size();
  // `len` goes in as the buffer size and comes back as the number of bytes written, so a short key
  // is caught too.
  if (EVP_PKEY_get_raw_public_key(priv.get(), pub.data(), &len) != 1 || len != pub.size()) opensslFailed("X25519 public key");
  return pub;
}

base::Result<Key32> sharedSecret(const Key32& scalar, const Key32& peerPublic) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!priv || !peer) return base::errorf("obfs: bad X25519: %w", Error::make(opensslError("invalid key")));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // `out` is given out only after the whole chain succeeds; the smart pointers free the keys and
    // the context on each return.
    return base::errorf("obfs: bad X25519: %w", Error::make(opensslError("bad input point: low order point")));
  }
  // A low-order point yields all zeros whatever our scalar is, so the secret would be known to
  // anyone. This holds even if the library's derive call reports success.
  if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }))
    return base::errorf("obfs: bad X25519: %w", Error::make("bad input point: low order point"));
  return out;
}

Key32 hkdfKey(const Key32& secret, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) opensslFailed("HKDF");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so ours can go at once.
  EVP_KDF_free(kdf);
  if (!kctx) opensslFailed("HKDF");
  // A writable array, because the parameter constructor takes a non-const pointer; the length of 0
  // passed with it means that the string is measured up to its terminator.
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out;
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) opensslFailed("HKDF derive");
  return out;
}

// A writes with the "a to b" key and reads with "b to a", and B does the reverse. Separate keys
// matter because both directions count frames from 0 and would otherwise repeat the same key and
// nonce.
base::Result<SessionKeys> derive(Side side, const Key32& scalar, const Key32& peerPublic) {
  auto secret = sharedSecret(scalar, peerPublic);
  if (!secret) return secret.error();
  Key32 aToB = hkdfKey(*secret, "a to b");
  Key32 bToA = hkdfKey(*secret, "b to a");
  if (side == Side::A) return SessionKeys{aToB, bToA};
  return SessionKeys{bToA, aToB};
}

}  // namespace obfs
