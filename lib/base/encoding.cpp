/*
 * Converts bytes to base64 and back, and decodes hexadecimal and unpadded base32. Both directions
 * of base64 take alphabet and padding from the same two helpers, so text decodes with the kind it
 * was encoded with. The base64 and base32 decoders shift each character's bits into an accumulator
 * and emit a byte whenever eight are there. Bad input gives nullopt, not a partial result, while
 * empty text gives an empty vector.
 */
#include "lib/base/encoding.h"

namespace base {
namespace {

const char* alphabet(B64 kind) {
  return (kind == B64::Url || kind == B64::UrlRaw)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool padded(B64 kind) { return kind == B64::Std || kind == B64::Url; }

}  // namespace

std::string base64Encode(std::span<const uint8_t> data, B64 kind) {
  const char* a = alphabet(kind);
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, slightly more
  // than the raw kinds use.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  // The leftover byte sits at the top of the 24 bits, and the missing ones count as zero. 0x4D
  // becomes 0x4D0000, whose first two 6-bit values are 19 and 16: "TQ", or "TQ==" with padding.
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (padded(kind)) out += "==";
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (padded(kind)) out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, B64 kind) {
  int8_t rev[256];
  for (auto& r : rev) r = -1;
  const char* a = alphabet(kind);
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(a[k])] = static_cast<int8_t>(k);
  if (padded(kind)) {
    // Padded kinds refuse "TQ" without its padding. At most two "=" are removed below; a further
    // one, or any in a raw kind, fails the alphabet lookup.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // acc is never cleared: old bits run off the top of the unsigned value, and the cast to
    // uint8_t keeps just the eight wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int h = nib(text[2 * i]), l = nib(text[2 * i + 1]);
    // Checked before the shift, so the -1 for a bad digit never reaches the output.
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return out;
}

// Base32 text without padding: 8 characters carry 5 bytes; a last group of 2, 4, 5 or 7
// characters carries 1 to 4 bytes, and any other remainder cannot be a whole number of bytes.
std::optional<std::vector<uint8_t>> base32DecodeRaw(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits already written, which keeps acc within 12 bits: at most 7 pending plus 5
      // new.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace base
