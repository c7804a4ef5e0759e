// Base64 (RFC 4648 sections 4 and 5), base32 and hexadecimal decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class B64 { Std, StdRaw, Url, UrlRaw };  // Raw: without "=" padding

std::string base64Encode(std::span<const uint8_t> data, B64 kind = B64::Std);
inline std::string base64Encode(std::string_view s, B64 kind = B64::Std) {
  return base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, kind);
}
// Strict: the alphabet and padding of `kind`; nullopt on any other character or a bad length.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, B64 kind = B64::Std);

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

// RFC 4648 base32 (upper-case standard alphabet) without "=" padding; nullopt on any other
// character or a length that cannot end on a whole byte.
std::optional<std::vector<uint8_t>> base32DecodeRaw(std::string_view text);

}  // namespace base
