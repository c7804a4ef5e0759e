// AES-256-GCM with a key derived from the shared secret and a context text: the API cache uses
// the empty context, the account's node credentials the sign-in token.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace core {

using Bytes = std::vector<uint8_t>;

// SHA-256(gcmSecret || context): the AES-256 key for a context.
std::array<uint8_t, 32> gcmKey(std::string_view context);
// 12-byte random nonce, then ciphertext and 16-byte tag.
base::Result<Bytes> gcmSeal(std::string_view plaintext, std::string_view context);
// The inverse; "ciphertext too short" under 28 bytes, "cipher: message authentication failed"
// when the tag does not match.
base::Result<std::string> gcmOpen(std::string_view data, std::string_view context);

}  // namespace core
