// The VMess key derivation: a tower of HMACs. Level 0 is HMAC-SHA256 keyed with "VMess AEAD KDF";
// level i is an HMAC keyed with the i-th path element whose inner hash is level i - 1. The top
// level applied to the key material gives 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/vmess/crypto.h"

namespace vmess {

// A running hash of one level (64-byte blocks, 32-byte output, like SHA-256).
class HashObject {
 public:
  virtual ~HashObject() = default;
  virtual void write(Bytes data) = 0;
  virtual std::array<uint8_t, 32> sum() = 0;
};

// One level of the derivation: its HMAC key and the level below (none: plain SHA-256 under it).
struct KdfHash {
  const KdfHash* parent = nullptr;
  std::vector<uint8_t> value;

  std::unique_ptr<HashObject> create() const;
};

// A path element: a label or raw bytes (an auth ID, a connection nonce).
struct KdfLabel {
  Bytes bytes;
  KdfLabel(std::string_view s) : bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}  // NOLINT
  KdfLabel(const char* s) : KdfLabel(std::string_view(s)) {}                                       // NOLINT
  KdfLabel(Bytes b) : bytes(b) {}                                                                   // NOLINT
  template <size_t N>
  KdfLabel(const std::array<uint8_t, N>& a) : bytes(a.data(), N) {}  // NOLINT
};

std::array<uint8_t, 32> kdf(Bytes key, std::initializer_list<KdfLabel> path);
Key16 kdf16(Bytes key, std::initializer_list<KdfLabel> path);
Nonce12 kdf12(Bytes key, std::initializer_list<KdfLabel> path);

}  // namespace vmess
