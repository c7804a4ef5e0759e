// The VMess handshake's data: security names, targets, user ids, the request header in its two
// sealed forms (AEAD and legacy) and the response header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/vmess/crypto.h"

namespace vmess {

// Security codes sent in the request header.
inline constexpr uint8_t kSecAES128GCM = 3;
inline constexpr uint8_t kSecChaCha20Poly1305 = 4;
inline constexpr uint8_t kSecNone = 5;

// Request options: chunk stream (0x01) and chunk length masking (0x04).
inline constexpr uint8_t kOptions = 0x05;

// The security code for a name (case-insensitive); "" and "auto" mean ChaCha20-Poly1305.
base::Result<uint8_t> securityByte(std::string_view name);

// A TCP target as the request header carries it.
struct Target {
  uint8_t atyp = 0;           // 1 IPv4, 2 domain name, 3 IPv6
  std::vector<uint8_t> addr;  // 4 bytes, a length byte and the name, or 16 bytes
  uint16_t port = 0;
};

base::Result<Target> parseAddr(std::string_view target);
base::Result<Key16> parseUUID(std::string_view uuid);

// MD5 of the user id and the fixed VMess text.
Key16 cmdKeyFor(const Key16& uuid);
// The AEAD header's 16-byte auth ID for a time (Unix seconds).
base::Result<Key16> createAuthID(const Key16& cmdKey, int64_t unixTime);
// The legacy header's IV: MD5 of the big-endian time written four times.
Key16 legacyTimeIV(int64_t unixTime);
// The ChaCha20-Poly1305 key for a 16-byte body key: MD5(k) followed by MD5(MD5(k)).
std::array<uint8_t, 32> chachaKeyDerive(const Key16& k);

// The fields of the request header.
struct requestHeader {
  Key16 reqIV{};
  Key16 reqKey{};
  uint8_t respV = 0;
  uint8_t opt = kOptions;
  uint8_t sec = kSecChaCha20Poly1305;
  Target target;
};

// The plain request header, FNV-1a checksum included; `padding` (0 to 15 bytes) is its random
// padding.
std::vector<uint8_t> marshalRequestHeader(const requestHeader& h, Bytes padding);

// Seals one field of the AEAD header: AES-128-GCM with key KDF16(cmdKey, keyLabel, authID,
// nonce), nonce KDF12(cmdKey, nonceLabel, authID, nonce) and the auth ID as additional data.
base::Result<std::vector<uint8_t>> sealAEADField(const Key16& cmdKey, std::string_view keyLabel,
                                                 std::string_view nonceLabel, const Key16& authID,
                                                 const std::array<uint8_t, 8>& connNonce, Bytes plain);
// The whole AEAD request: auth ID, sealed length, connection nonce, sealed header.
base::Result<std::vector<uint8_t>> sealAEADHeader(const Key16& cmdKey, Bytes header, int64_t unixTime);

// The legacy request: HMAC-MD5 authenticator over the time, then the header under AES-128 CFB.
Key16 legacyAuth(const Key16& uuid, int64_t unixTime);
base::Result<std::vector<uint8_t>> sealLegacyHeader(const Key16& cmdKey, Bytes header, int64_t unixTime);

// Sizes of the sealed AEAD response header's two parts.
inline constexpr size_t kAEADRespLengthSize = 2 + aeadCipher::kTagSize;
inline constexpr size_t kLegacyRespSize = 4;

// Opens the AEAD response header's length field (18 bytes) and returns the header length.
base::Result<uint16_t> openAEADRespLength(const Key16& respKey, const Key16& respIV, Bytes sealed);
// Opens the AEAD response header itself (length + 16 bytes).
base::Result<std::vector<uint8_t>> openAEADRespHeader(const Key16& respKey, const Key16& respIV, Bytes sealed);
// Decrypts the 4-byte legacy response header.
base::Result<std::array<uint8_t, 4>> openLegacyRespHeader(const Key16& respKey, const Key16& respIV, Bytes sealed);
// Checks a plain response header: at least 4 bytes, byte 0 is respV, no command.
base::Error checkRespHeader(Bytes plain, uint8_t respV);

}  // namespace vmess
