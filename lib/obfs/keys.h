// The key exchange and key schedule of the obfuscated transport: an ephemeral X25519 exchange,
// then one ChaCha20-Poly1305 key per direction from HKDF over SHA3-256. The dialing side is "a",
// the accepting side "b".
#pragma once

#include <array>
#include <cstdint>

#include "lib/base/result.h"

namespace obfs {

using Key32 = std::array<uint8_t, 32>;

enum class Side { A, B };

struct SessionKeys {
  Key32 write;  // seals what this side sends
  Key32 read;   // opens what the other side sends
};

// 32 random bytes clamped as X25519 requires.
Key32 randScalar();
// The public key of `scalar` (scalar times the base point).
Key32 publicKey(const Key32& scalar);
// X25519(scalar, peer); fails ("obfs: bad X25519: ...") when the peer's key gives no valid
// shared secret, such as a low-order point.
base::Result<Key32> sharedSecret(const Key32& scalar, const Key32& peerPublic);
// HKDF-SHA3-256(secret, salt "talvex/obfs/v1", info), first 32 bytes.
Key32 hkdfKey(const Key32& secret, std::string_view info);
// Both directions' keys for `side`: "a to b" and "b to a" swapped on the accepting side.
base::Result<SessionKeys> derive(Side side, const Key32& scalar, const Key32& peerPublic);

}  // namespace obfs
