/*
 * Builds the request header that starts a VMess connection and opens the server's answer.
 * securityByte(), parseAddr() and parseUUID() turn text settings into wire values,
 * marshalRequestHeader() lays out the header, and it is then sealed in AEAD or legacy form under
 * the key from cmdKeyFor(). The response functions work from the connection's response key and IV,
 * and checkRespHeader() judges the plain bytes of both forms. Nothing is kept between calls, so
 * the caller has to pass the same time to legacyAuth() and sealLegacyHeader().
 */
#include "lib/vmess/header.h"

#include <cstring>

#include "lib/base/format.h"
#include "lib/net/asio.h"
#include "lib/net/tcp.h"
#include "lib/vmess/kdf.h"

namespace vmess {

using base::errorf;
using base::Error;
using base::Result;

namespace {

// Hashed as its 36 characters, hyphens included, not as 16 decoded bytes. The server computes the
// same key, so a changed character would make every header unreadable to it.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

// Fills from the last byte backwards: 258 ends in the bytes 1, 2. The cast to unsigned gives a
// negative time its two's complement bytes.
std::array<uint8_t, 8> bigEndian64(int64_t v) {
  std::array<uint8_t, 8> b{};
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(u);
    u >>= 8;
  }
  return b;
}

// A view without a copy, valid only as long as the text behind it.
Bytes textBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bad digit is reported ahead of an odd length: "abz" fails on "z", while "abc" fails for its
// length.
Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0) return errorf("invalid hex byte %q", s.substr(i, 1));
    if (lo < 0) return errorf("invalid hex byte %q", s.substr(i + 1, 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) {
    if (hexValue(s.back()) < 0) return errorf("invalid hex byte %q", s.substr(s.size() - 1));
    return Error::make("odd length hex string");
  }
  return out;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Names match in any letter case, and an empty name counts as "auto". The error quotes the name as
// the user wrote it.
Result<uint8_t> securityByte(std::string_view name) {
  std::string n = lower(name);
  if (n.empty() || n == "auto" || n == "chacha20" || n == "chacha20-poly1305") return kSecChaCha20Poly1305;
  if (n == "aes-128-gcm") return kSecAES128GCM;
  if (n == "none" || n == "zero") return kSecNone;
  return errorf("vmess: unknown security %q", name);
}

// The address takes one of three wire forms: type 1 with 4 IPv4 bytes, type 2 with a length byte
// and a name, type 3 with 16 IPv6 bytes. The host "example.com" becomes type 2 and 12 bytes, the
// first of them 11.
Result<Target> parseAddr(std::string_view target) {
  auto hp = net::splitTarget(target);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  Target t;
  t.port = port;
  boost::system::error_code ec;
  auto ip = net::asio::ip::make_address(host, ec);
  // The 16 address bytes have no place for a scope, so an address with a non-zero one is sent as a
  // name instead of losing it.
  if (!ec && ip.is_v6() && ip.to_v6().scope_id() != 0) ec = net::asio::error::invalid_argument;
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::asio::ip::make_address_v4(net::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      t.atyp = 1;
      t.addr.assign(b.begin(), b.end());
    } else {
      auto b = ip.to_v6().to_bytes();
      t.atyp = 3;
      t.addr.assign(b.begin(), b.end());
    }
    return t;
  }
  // The length has to fit the single byte in front of the name, so 255 is the longest.
  if (host.size() >= 256) return Error::make("vmess: host too long");
  t.atyp = 2;
  t.addr.reserve(1 + host.size());
  t.addr.push_back(static_cast<uint8_t>(host.size()));
  t.addr.insert(t.addr.end(), host.begin(), host.end());
  return t;
}

// Hyphens are dropped wherever they stand, so only the 32 digits count; an even number of digits
// other than 32 gives the length error.
Result<Key16> parseUUID(std::string_view uuid) {
  std::string digits;
  digits.reserve(uuid.size());
  for (char c : uuid)
    if (c != '-') digits.push_back(c);
  auto bytes = decodeHex(digits);
  if (!bytes) return errorf("vmess: invalid uuid %q: %w", uuid, bytes.error());
  if (bytes->size() != 16) return errorf("vmess: invalid uuid length %d", bytes->size());
  Key16 out;
  std::memcpy(out.data(), bytes->data(), 16);
  return out;
}

Key16 cmdKeyFor(const Key16& uuid) { return md5(uuid, textBytes(kCmdKeySalt)); }

// The block holds 8 bytes of time, 4 random bytes and a CRC-32 of those 12, all in big-endian
// order where they are numbers. The random part lets IDs made in the same second differ. Exactly
// 16 bytes result, so one AES block encryption covers them.
Result<Key16> createAuthID(const Key16& cmdKey, int64_t unixTime) {
  Key16 plain{};
  auto t = bigEndian64(unixTime);
  std::memcpy(plain.data(), t.data(), 8);
  if (auto err = randomBytes({plain.data() + 8, 4})) return err;
  uint32_t crc = crc32({plain.data(), 12});
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto block = aesBlock::make(kdf16(cmdKey, {"AES Auth ID Encryption"}));
  if (!block) return block.error();
  Key16 out{};
  (*block)->encrypt(plain.data(), out.data());
  return out;
}

// The IV is the MD5 of the 8-byte time repeated four times, so it follows from the time alone.
Key16 legacyTimeIV(int64_t unixTime) {
  auto t = bigEndian64(unixTime);
  std::array<uint8_t, 32> four{};
  for (int i = 0; i < 4; ++i) std::memcpy(four.data() + 8 * i, t.data(), 8);
  return md5(four);
}

// Makes 32 bytes out of 16: the MD5 of k, then the MD5 of that first half.
std::array<uint8_t, 32> chachaKeyDerive(const Key16& k) {
  std::array<uint8_t, 32> out{};
  Key16 first = md5(k);
  Key16 second = md5(first);
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

// The fields before the address take 41 bytes, so an IPv4 target with 7 bytes of padding gives 41
// + 4 + 7 + 4 = 56 bytes. The padding must not exceed 15 bytes, since its length has only four
// bits.
std::vector<uint8_t> marshalRequestHeader(const requestHeader& h, Bytes padding) {
  std::vector<uint8_t> b;
  b.reserve(41 + h.target.addr.size() + padding.size() + 4);
  b.push_back(1);  // version
  b.insert(b.end(), h.reqIV.begin(), h.reqIV.end());
  b.insert(b.end(), h.reqKey.begin(), h.reqKey.end());
  b.push_back(h.respV);
  b.push_back(h.opt);
  // The high nibble is the padding length and the low one the security value: 7 bytes of padding
  // give 0x70 plus the security bits.
  b.push_back(static_cast<uint8_t>((padding.size() & 0x0f) << 4 | (h.sec & 0x0f)));
  b.push_back(0);  // reserved
  b.push_back(1);  // command: TCP
  b.push_back(static_cast<uint8_t>(h.target.port >> 8));
  b.push_back(static_cast<uint8_t>(h.target.port));
  b.push_back(h.target.atyp);
  b.insert(b.end(), h.target.addr.begin(), h.target.addr.end());
  b.insert(b.end(), padding.begin(), padding.end());
  // The checksum covers everything before it, padding included, so it has to be computed last.
  uint32_t sum = fnv1a(b);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(sum >> (24 - 8 * i)));
  return b;
}

// The label, auth ID and connection nonce all enter the key derivation, so the length and the
// header get different keys and nonces within one connection. Passing authID as associated data
// also ties the sealed field to that ID.
Result<std::vector<uint8_t>> sealAEADField(const Key16& cmdKey, std::string_view keyLabel,
                                           std::string_view nonceLabel, const Key16& authID,
                                           const std::array<uint8_t, 8>& connNonce, Bytes plain) {
  auto key = kdf16(cmdKey, {keyLabel, authID, connNonce});
  auto nonce = kdf12(cmdKey, {nonceLabel, authID, connNonce});
  auto aead = aeadCipher::make(aeadCipher::Kind::AES128GCM, key);
  if (!aead) return aead.error();
  std::vector<uint8_t> out(plain.size() + aeadCipher::kTagSize);
  if (!(*aead)->seal(nonce, plain, out.data(), authID)) return Error::make("aes-gcm seal failed");
  return out;
}

// The layout is the auth ID, the sealed length, the connection nonce and the sealed header. A
// 56-byte header gives 16 + 18 + 8 + 72 = 114 bytes. The length field holds 56, without the tag,
// and the ID and nonce travel in the open because the receiver needs them to derive the keys.
Result<std::vector<uint8_t>> sealAEADHeader(const Key16& cmdKey, Bytes header, int64_t unixTime) {
  auto authID = createAuthID(cmdKey, unixTime);
  if (!authID) return authID.error();
  std::array<uint8_t, 8> connNonce{};
  if (auto err = randomBytes(connNonce)) return err;
  std::array<uint8_t, 2> length{static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  auto sealedLength = sealAEADField(cmdKey, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length",
                                    *authID, connNonce, length);
  if (!sealedLength) return errorf("vmess: seal header: %w", sealedLength.error());
  auto sealedHeader =
      sealAEADField(cmdKey, "VMess Header AEAD Key", "VMess Header AEAD Nonce", *authID, connNonce, header);
  if (!sealedHeader) return errorf("vmess: seal header: %w", sealedHeader.error());
  std::vector<uint8_t> out;
  out.reserve(16 + sealedLength->size() + 8 + sealedHeader->size());
  out.insert(out.end(), authID->begin(), authID->end());
  out.insert(out.end(), sealedLength->begin(), sealedLength->end());
  out.insert(out.end(), connNonce.begin(), connNonce.end());
  out.insert(out.end(), sealedHeader->begin(), sealedHeader->end());
  return out;
}

// Keyed with the UUID itself, not with the command key that encrypts the header.
Key16 legacyAuth(const Key16& uuid, int64_t unixTime) { return hmacMD5(uuid, bigEndian64(unixTime)); }

// CFB adds no tag, so the output is as long as the header; encrypting in place on the copy leaves
// the caller's bytes alone.
Result<std::vector<uint8_t>> sealLegacyHeader(const Key16& cmdKey, Bytes header, int64_t unixTime) {
  auto stream = newYCFB(cmdKey, legacyTimeIV(unixTime));
  if (!stream) return stream.error();
  std::vector<uint8_t> out(header.begin(), header.end());
  stream->xorKeyStream(out.data(), out.data(), out.size());
  return out;
}

Result<uint16_t> openAEADRespLength(const Key16& respKey, const Key16& respIV, Bytes sealed) {
  auto aead = aeadCipher::make(aeadCipher::Kind::AES128GCM, kdf16(respKey, {"AEAD Resp Header Len Key"}));
  if (!aead) return errorf("vmess: read response header: %w", aead.error());
  std::array<uint8_t, 2> plain{};
  // The size is checked before the open, which writes all but the tag into a buffer of two bytes.
  if (sealed.size() != kAEADRespLengthSize ||
      !(*aead)->open(kdf12(respIV, {"AEAD Resp Header Len IV"}), sealed, plain.data()))
    return errorf("vmess: read response header: %w", errAuthFailed());
  return static_cast<uint16_t>(plain[0] << 8 | plain[1]);
}

Result<std::vector<uint8_t>> openAEADRespHeader(const Key16& respKey, const Key16& respIV, Bytes sealed) {
  auto aead = aeadCipher::make(aeadCipher::Kind::AES128GCM, kdf16(respKey, {"AEAD Resp Header Key"}));
  if (!aead) return errorf("vmess: read response header: %w", aead.error());
  // Without this check the subtraction below would wrap for input shorter than a tag.
  if (sealed.size() < aeadCipher::kTagSize) return errorf("vmess: read response header: %w", errAuthFailed());
  std::vector<uint8_t> plain(sealed.size() - aeadCipher::kTagSize);
  if (!(*aead)->open(kdf12(respIV, {"AEAD Resp Header IV"}), sealed, plain.data()))
    return errorf("vmess: read response header: %w", errAuthFailed());
  return plain;
}

Result<std::array<uint8_t, 4>> openLegacyRespHeader(const Key16& respKey, const Key16& respIV, Bytes sealed) {
  auto stream = newYCFB(respKey, respIV);
  if (!stream) return stream.error();
  std::array<uint8_t, 4> plain{};
  // The encrypting routine also decrypts here, because four bytes stay within the first key-stream
  // block, which depends only on the key and IV. Input shorter than four bytes leaves the rest
  // zero.
  stream->xorKeyStream(plain.data(), sealed.data(), std::min<size_t>(sealed.size(), 4));
  return plain;
}

// The first byte has to echo the respV sent in the request, which ties the answer to this
// connection. A non-zero third byte is refused; the second and fourth bytes, and anything after
// them, are ignored.
Error checkRespHeader(Bytes plain, uint8_t respV) {
  if (plain.size() < 4) return Error::make("vmess: short response header");
  if (plain[0] != respV) return Error::make("vmess: unexpected response header");
  if (plain[2] != 0) return Error::make("vmess: dynamic port not supported");
  return {};
}

}  // namespace vmess
