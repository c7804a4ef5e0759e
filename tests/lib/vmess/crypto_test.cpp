// The building blocks against independent references: OpenSSL's one-shot SHAKE128 and CFB mode,
// published FNV-1a values, and derivation values from a separate (Python) implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <numeric>

#include "lib/base/format.h"
#include "lib/vmess/conn.h"
#include "lib/vmess/crypto.h"
#include "lib/vmess/header.h"
#include "lib/vmess/kdf.h"
#include "lib/vmess/shake.h"
#include "tests/lib/vmess/peer.h"
#include "tests/support/bytes.h"

namespace {

using vmess::Key16;

// std::iota counts in uint8_t, so values wrap from 255 to 0 and seq(1000) is a valid, repeating
// run. Neighbouring bytes always differ, so output shifted by one byte fails a comparison.
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

using testsupport::bytes;

TEST(Shake128, MatchesOpenSSLOverManyBlocksInAnyPieceSizes) {
  // Seeds: the 16-byte IV that VMess uses, an empty one, and longer ones that cross the rate.
  for (size_t seedLen : {16u, 0u, 167u, 168u, 400u}) {
    // SHAKE128 absorbs 168 bytes per block: 167 leaves one byte for the padding, 168 fills a block
    // so that the padding needs another, and 400 spans two full blocks plus 64 bytes.
    auto seed = seq(seedLen, 7);
    auto want = vmesstest::shake128OneShot(seed, 100000);
    vmess::shake128 s(seed);
    std::vector<uint8_t> got(want.size());
    size_t at = 0, piece = 1;
    while (at < got.size()) {
      size_t n = std::min(piece, got.size() - at);
      s.squeeze(got.data() + at, n);
      at += n;
      // Piece sizes run 1, 2, 3 up to 300 and then start again at 1.
      piece = piece % 300 + 1;  // odd sizes so block edges fall inside pieces
    }
    EXPECT_EQ(got, want) << "seed length " << seedLen;
  }
  // The mask parser: two bytes per call, big-endian, for 70,000 chunks (past the counter wrap).
  Key16 iv{};
  std::memcpy(iv.data(), seq(16, 1).data(), 16);
  auto parser = vmess::newShakeParser(iv);
  auto want = vmesstest::shake128OneShot(iv, 140000);
  for (size_t i = 0; i < 70000; ++i) {
    // Mask i is built from bytes 2i and 2i+1, which is why 70,000 masks need 140,000 reference
    // bytes.
    uint16_t expect = static_cast<uint16_t>(want[2 * i] << 8 | want[2 * i + 1]);
    ASSERT_EQ(parser.next(), expect) << "mask " << i;
  }
}

TEST(Fnv1a, KnownValues) {
  // With no input nothing is folded in, so the result is the 32-bit FNV offset basis itself.
  EXPECT_EQ(vmess::fnv1a({}), 0x811c9dc5u);
  EXPECT_EQ(vmess::fnv1a(bytes("a")), 0xe40c292cu);
  EXPECT_EQ(vmess::fnv1a(bytes("foobar")), 0xbf9cf968u);
}

TEST(Kdf, NestedHmacMatchesReferenceValues) {
  auto key = seq(16);
  // Level 0 alone is plain HMAC-SHA256 keyed with the fixed text.
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, key.data(), key.size(), mac, &len);
  // An empty path stops at level 0, so the result can be compared with a single HMAC call.
  auto level0 = vmess::kdf(key, {});
  EXPECT_EQ(0, std::memcmp(level0.data(), mac, 32));
  EXPECT_EQ(base::hexEncode(level0), "ebdb909829820c287b7d7601fe00d5b093f4485a027311c2205e9007d5fc9c16");
  EXPECT_EQ(base::hexEncode(vmess::kdf(key, {"AES Auth ID Encryption"})),
            "9fa4289c41650861a45b34aeab3879fe4785dce57ab3f68cfb0cc60fca69460a");
  auto authID = seq(16, 100);
  auto nonce = seq(8, 200);
  // Path elements may be text or raw bytes and each adds one nesting level, so their order
  // matters.
  EXPECT_EQ(base::hexEncode(vmess::kdf(key, {"VMess Header AEAD Key", vmess::Bytes(authID), vmess::Bytes(nonce)})),
            "55dacddacbf4ecc8b7ec198680e05977f58771d2eea4e630dd32333b4966c08e");
  // A path element longer than a block is hashed by the level below first.
  std::string longLabel(70, 'x');
  // At 70 bytes the label exceeds SHA-256's 64-byte block, the point from which HMAC hashes its
  // key.
  EXPECT_EQ(base::hexEncode(vmess::kdf(key, {std::string_view(longLabel)})),
            "c744f21bbf091394b3ec9ca14dca033f7906fe88e206a7bebd806d460726179a");
  auto k16 = vmess::kdf16(key, {"AES Auth ID Encryption"});
  // The short form is the first 16 bytes of the 32-byte value checked above for the same path.
  EXPECT_EQ(base::hexEncode(k16), "9fa4289c41650861a45b34aeab3879fe");
}

TEST(YCFB, EqualsOpenSSLCfb128AndDecryptsItsFirstBlock) {
  Key16 key{}, iv{};
  std::memcpy(key.data(), seq(16, 3).data(), 16);
  std::memcpy(iv.data(), seq(16, 40).data(), 16);
  // 77 bytes are four 16-byte blocks and 13 more, so the text ends inside a block.
  auto plain = seq(77, 9);
  auto stream = vmess::newYCFB(key, iv);
  ASSERT_TRUE(stream.ok());
  std::vector<uint8_t> got(plain.size());
  // In two uneven pieces: the stream carries on where it stopped.
  stream->xorKeyStream(got.data(), plain.data(), 20);
  // The first call covered one block and 4 bytes, so this one has to resume at byte 4 of the
  // second keystream block.
  stream->xorKeyStream(got.data() + 20, plain.data() + 20, plain.size() - 20);
  std::vector<uint8_t> want(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, want.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(got, want);
  // Within the first block the same routine decrypts (the 4-byte legacy response header).
  auto again = vmess::newYCFB(key, iv);
  std::array<uint8_t, 4> back{};
  // The first CFB keystream block is the encrypted IV and depends on no text, so XOR works both
  // ways. From byte 16 on, the feedback would have to come from the ciphertext, and an encrypting
  // stream takes it from its own output.
  again->xorKeyStream(back.data(), want.data(), 4);
  EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), 4));
}

TEST(Aead, SealOpenBothCiphersAndRejectTampering) {
  auto key16 = seq(16), key32 = seq(32);
  for (auto kind : {vmess::aeadCipher::Kind::AES128GCM, vmess::aeadCipher::Kind::ChaCha20Poly1305}) {
    // AES-128-GCM takes a 16-byte key and ChaCha20-Poly1305 a 32-byte one.
    auto c = vmess::aeadCipher::make(kind, kind == vmess::aeadCipher::Kind::AES128GCM ? key16 : key32);
    ASSERT_TRUE(c.ok());
    vmess::Nonce12 nonce{1, 2, 3};
    auto plain = seq(1000);
    std::vector<uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE((*c)->seal(nonce, plain, sealed.data()));
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE((*c)->open(nonce, sealed, opened.data()));
    EXPECT_EQ(opened, plain);
    // In place, as the reader opens chunks inside its buffer.
    auto inPlace = sealed;
    // Plaintext and ciphertext start at the same address here. The plaintext is 16 bytes shorter,
    // so only the first 1000 bytes are compared.
    ASSERT_TRUE((*c)->open(nonce, inPlace, inPlace.data()));
    EXPECT_EQ(0, std::memcmp(inPlace.data(), plain.data(), plain.size()));
    sealed[500] ^= 1;
    EXPECT_FALSE((*c)->open(nonce, sealed, opened.data()));
    // Flipping the same bit again restores the ciphertext, so the next failure can only come from
    // the changed nonce.
    sealed[500] ^= 1;
    nonce[0] = 9;
    EXPECT_FALSE((*c)->open(nonce, sealed, opened.data()));
    // Fifteen bytes cannot hold the 16-byte tag, so there is no payload length to work out and
    // open has to refuse.
    EXPECT_FALSE((*c)->open(nonce, vmess::Bytes(sealed.data(), 15), opened.data()));
  }
  EXPECT_FALSE(vmess::aeadCipher::make(vmess::aeadCipher::Kind::ChaCha20Poly1305, key16).ok());
}

TEST(Keys, CommandKeyAuthIdTimeIvAndChachaKey) {
  Key16 uuid{};
  std::memcpy(uuid.data(), seq(16, 0x10).data(), 16);
  std::string salted(uuid.begin(), uuid.end());
  salted += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  // The command key is the MD5 of the 16 raw id bytes followed by the fixed text, without a
  // terminator.
  EXPECT_EQ(vmess::cmdKeyFor(uuid), vmess::md5({reinterpret_cast<const uint8_t*>(salted.data()), salted.size()}));

  // The auth ID decrypts to the time, 4 random bytes and the CRC-32 of those 12 bytes.
  Key16 cmdKey = vmess::cmdKeyFor(uuid);
  // Eight different bytes, so a wrong byte order would show in the hex comparison below.
  int64_t t = 0x0102030405060708;
  auto id = vmess::createAuthID(cmdKey, t);
  ASSERT_TRUE(id.ok());
  auto idKey = vmess::kdf16(cmdKey, {"AES Auth ID Encryption"});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t plain[16];
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, idKey.data(), nullptr);
  // With padding on, OpenSSL holds back the last block until the final call, and this single block
  // would never reach plain.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, plain, &len, id->data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(base::hexEncode(vmess::Bytes(plain, 8)), "0102030405060708");
  uint32_t crc = vmess::crc32({plain, 12});
  // The checksum is stored big-endian; its first and last bytes are enough to tell the order.
  EXPECT_EQ(plain[12], crc >> 24);
  EXPECT_EQ(plain[15], crc & 0xff);
  EXPECT_NE(*id, *vmess::createAuthID(cmdKey, t)) << "4 random bytes differ between calls";

  std::vector<uint8_t> four;
  // The time IV hashes the 8-byte big-endian time four times over, 32 bytes in all. The decrypted
  // time is reused because it was checked above.
  for (int i = 0; i < 4; ++i) four.insert(four.end(), plain, plain + 8);
  EXPECT_EQ(vmess::legacyTimeIV(t), vmess::md5(four));

  auto ck = vmess::chachaKeyDerive(uuid);
  Key16 first = vmess::md5(uuid);
  EXPECT_EQ(0, std::memcmp(ck.data(), first.data(), 16));
  // The upper half of the 32-byte key is the MD5 of the lower half, not of the id.
  Key16 second = vmess::md5(first);
  EXPECT_EQ(0, std::memcmp(ck.data() + 16, second.data(), 16));
}

TEST(Nonce, CounterIsBigEndianAndWrapsAt65535) {
  vmess::Nonce12 n{};
  // A marker in the last byte shows whether nextNonce writes beyond the two counter bytes.
  n[11] = 0xaa;
  uint16_t count = 0;
  vmess::nextNonce(n, count);
  // The nonce gets the count as it was before the call, and the count moves on afterwards: 0 is
  // written and 1 is left.
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(count, 1);
  count = 0x0102;
  vmess::nextNonce(n, count);
  EXPECT_EQ(n[0], 1);
  EXPECT_EQ(n[1], 2);
  count = 65535;
  vmess::nextNonce(n, count);
  EXPECT_EQ(n[0], 0xff);
  EXPECT_EQ(n[1], 0xff);
  EXPECT_EQ(count, 0);
  vmess::nextNonce(n, count);
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(n[11], 0xaa) << "the IV part is left alone";
}

}  // namespace
