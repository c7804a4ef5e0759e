// Secrets shared with outside services. They are build settings kept as two tables; the real
// value is assembled in memory on first use and never written anywhere.
#pragma once

#include <array>
#include <cstdint>

namespace core {

// The 40-byte AES-GCM secret (API cache, node credentials).
const std::array<uint8_t, 40>& gcmSecret();

// The signed-function credentials: "ACCESS-KEY-ID:SECRET", each half base32 without padding.
const std::array<uint8_t, 97>& lambdaCredentials();

}  // namespace core
