/*
 * Plays the server's side of VMess against the client: it reads and checks a request, and builds
 * the masked, optionally sealed bytes of a response. readRequest decrypts either header form and
 * passes the plain bytes to parsePlain, leaving the stream at the first body byte. A peer, built
 * from the request's key, IV and security code, derives the response keys and holds a size mask
 * and a nonce counter per direction. Those advance with each chunk, so chunks must be read and
 * sent in the order they were made. SHAKE128 and CFB come straight from OpenSSL, while key
 * derivation and AEAD use the vmess library.
 */
#include "tests/lib/vmess/peer.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "lib/base/format.h"
#include "lib/vmess/kdf.h"

namespace vmesstest {

using base::Error;
using base::Result;
using net::Task;

// Output for a larger n begins with the same bytes as for a smaller one, and maskStream depends on
// this.
std::vector<uint8_t> shake128OneShot(Bytes seed, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, seed.data(), seed.size());
  EVP_DigestFinalXOF(ctx, out.data(), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

uint16_t maskStream::next() {
  // When the bytes run out, the whole output is computed again from the seed at twice the length.
  // pos_ stays valid because the earlier bytes are unchanged. 4096 bytes serve 2048 masks, then
  // the size goes to 8192.
  if (pos_ + 2 > out_.size()) out_ = shake128OneShot(seed_, std::max<size_t>(4096, out_.size() * 2));
  uint16_t v = static_cast<uint16_t>(out_[pos_] << 8 | out_[pos_ + 1]);
  pos_ += 2;
  return v;
}

namespace {

// AES-128-CFB (128-bit feedback) decryption in one stream, straight from OpenSSL.
class cfbDecrypter {
 public:
  // One context serves the whole stream, so the feedback carries over between apply calls even
  // when a piece ends inside a block.
  cfbDecrypter(const Key16& key, const Key16& iv) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data());
  }
  ~cfbDecrypter() { EVP_CIPHER_CTX_free(ctx_); }
  void apply(uint8_t* p, size_t n) {
    int len = 0;
    // CFB yields as many bytes as it takes, so decrypting in place works and no final call is
    // needed.
    EVP_DecryptUpdate(ctx_, p, &len, p, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

Key16 aesDecryptBlock(const Key16& key, const Key16& in) {
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Without this OpenSSL would hold back the only block, and out would stay zero.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Parses the plain request header, whose fixed part and address are already in `b`.
Result<request> parsePlain(const std::vector<uint8_t>& b) {
  // 41 fixed bytes and the 4-byte checksum are the minimum, which keeps the fixed offsets below
  // inside the buffer.
  if (b.size() < 41 + 4) return Error::make("request header too short");
  request r;
  r.version = b[0];
  std::memcpy(r.reqIV.data(), &b[1], 16);
  std::memcpy(r.reqKey.data(), &b[17], 16);
  r.respV = b[33];
  r.opt = b[34];
  // One byte holds two values: 0xf5 means 15 bytes of padding and security 5.
  r.padLen = b[35] >> 4;
  r.sec = b[35] & 0x0f;
  r.cmd = b[37];
  r.target.port = static_cast<uint16_t>(b[38] << 8 | b[39]);
  r.target.atyp = b[40];
  // Type 1 has 4 bytes and type 3 has 16. Any other type is read as a name, with its length byte
  // counted in: 1 + 11 for example.com.
  size_t addrLen = r.target.atyp == 1 ? 4 : r.target.atyp == 3 ? 16 : 1 + (b.size() > 41 ? b[41] : 0);
  // The parts must add up to the exact size, for example 41 + 4 + 0 + 4 = 49 for IPv4 without
  // padding. This also keeps the address copy within bounds.
  if (b.size() != 41 + addrLen + r.padLen + 4) return Error::make("request header size mismatch");
  r.target.addr.assign(b.begin() + 41, b.begin() + 41 + static_cast<long>(addrLen));
  uint32_t sum = vmess::fnv1a({b.data(), b.size() - 4});
  // The top byte is widened first, because shifting a value of 0x80 or more by 24 would not fit in
  // an int.
  uint32_t got = static_cast<uint32_t>(b[b.size() - 4]) << 24 | b[b.size() - 3] << 16 | b[b.size() - 2] << 8 | b.back();
  if (sum != got) return Error::make("request header checksum mismatch");
  r.plainSize = b.size();
  return r;
}

Task<Result<std::vector<uint8_t>>> readN(net::Stream& s, size_t n) {
  std::vector<uint8_t> b(n);
  auto r = co_await net::readFull(s, b);
  if (r.err) co_return r.err;
  co_return b;
}

}  // namespace

Task<Result<request>> readRequest(net::Stream& s, const Key16& uuid, bool aead) {
  Key16 cmdKey = vmess::cmdKeyFor(uuid);
  if (aead) {
    // 16 bytes of auth ID, the 2-byte length sealed with its 16-byte tag, and an 8-byte nonce that
    // therefore starts at offset 34.
    auto head = co_await readN(s, 16 + 18 + 8);
    if (!head) co_return head.error();
    Key16 authID;
    std::memcpy(authID.data(), head->data(), 16);
    std::array<uint8_t, 8> connNonce;
    std::memcpy(connNonce.data(), head->data() + 34, 8);
    Key16 plainID = aesDecryptBlock(vmess::kdf16(cmdKey, {"AES Auth ID Encryption"}), authID);
    if (vmess::crc32({plainID.data(), 12}) !=
        (static_cast<uint32_t>(plainID[12]) << 24 | plainID[13] << 16 | plainID[14] << 8 | plainID[15]))
      co_return Error::make("auth ID checksum mismatch");
    // The auth ID and the connection nonce are part of every path, so the keys change with each
    // connection. The labels keep the length's key and nonce apart from the header's.
    auto lenCipher = vmess::aeadCipher::make(
        vmess::aeadCipher::Kind::AES128GCM, vmess::kdf16(cmdKey, {"VMess Header AEAD Key_Length", authID, connNonce}));
    std::array<uint8_t, 2> len{};
    // The auth ID is passed as associated data, so a length sealed under another ID does not open.
    if (!(*lenCipher)->open(vmess::kdf12(cmdKey, {"VMess Header AEAD Nonce_Length", authID, connNonce}),
                            {head->data() + 16, 18}, len.data(), authID))
      co_return Error::make("header length does not open");
    size_t L = static_cast<size_t>(len[0] << 8 | len[1]);
    // L counts plaintext only, so the tag is added: a 49-byte header takes 65 bytes on the wire.
    auto sealed = co_await readN(s, L + 16);
    if (!sealed) co_return sealed.error();
    auto hdrCipher = vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM,
                                             vmess::kdf16(cmdKey, {"VMess Header AEAD Key", authID, connNonce}));
    std::vector<uint8_t> plain(L);
    if (!(*hdrCipher)->open(vmess::kdf12(cmdKey, {"VMess Header AEAD Nonce", authID, connNonce}), *sealed,
                            plain.data(), authID))
      co_return Error::make("header does not open");
    auto r = parsePlain(plain);
    if (!r) co_return r.error();
    r->time = static_cast<int64_t>(be64(plainID.data()));
    // The limit is 120 seconds in either direction, the same window as the legacy search below.
    if (std::abs(r->time - nowSeconds()) > 120) co_return Error::make("auth ID time out of range");
    co_return r;
  }

  auto auth = co_await readN(s, 16);
  if (!auth) co_return auth.error();
  int64_t now = nowSeconds();
  std::optional<int64_t> when;
  // The authenticator is matched by recomputing it for each second in the window, at most 241
  // values, stopping at the first match.
  for (int64_t t = now - 120; t <= now + 120 && !when; ++t) {
    Key16 want = vmess::legacyAuth(uuid, t);
    if (std::memcmp(want.data(), auth->data(), 16) == 0) when = t;
  }
  if (!when) co_return Error::make("legacy authenticator does not match");
  // The IV depends on the matched second, so nothing can be decrypted before the search succeeds.
  cfbDecrypter cfb(cmdKey, vmess::legacyTimeIV(*when));
  // One byte more than the 41 fixed ones: for a name, byte 41 is the length needed to know how
  // much follows.
  auto fixed = co_await readN(s, 42);
  if (!fixed) co_return fixed.error();
  cfb.apply(fixed->data(), fixed->size());
  uint8_t atyp = (*fixed)[40];
  uint8_t padLen = (*fixed)[35] >> 4;
  // The first address byte has been read already, leaving 3 for IPv4 and 15 for IPv6. For a name
  // that byte was the length, so the full name is still to come.
  size_t addrRest = atyp == 1 ? 3 : atyp == 3 ? 15 : (*fixed)[41];
  auto rest = co_await readN(s, addrRest + padLen + 4);
  if (!rest) co_return rest.error();
  cfb.apply(rest->data(), rest->size());
  fixed->insert(fixed->end(), rest->begin(), rest->end());
  auto r = parsePlain(*fixed);
  if (!r) co_return r.error();
  r->time = *when;
  co_return r;
}

peer::peer(uint8_t sec, bool aead, const Key16& reqKey, const Key16& reqIV, uint8_t respV)
    : aead_(aead), reqKey_(reqKey), reqIV_(reqIV), respV_(respV) {
  // With the AEAD header, the response key and IV are the first 16 bytes of a SHA-256 of the
  // request's; with the legacy header they are the MD5.
  if (aead) {
    auto k = vmess::sha256(reqKey), i = vmess::sha256(reqIV);
    std::memcpy(respKey_.data(), k.data(), 16);
    std::memcpy(respIV_.data(), i.data(), 16);
  } else {
    respKey_ = vmess::md5(reqKey);
    respIV_ = vmess::md5(reqIV);
  }
  reqMask_.emplace(reqIV_);
  respMask_.emplace(respIV_);
  // For any other security code both ciphers stay null, and the chunk methods then work without a
  // tag.
  if (sec == vmess::kSecAES128GCM) {
    reqAead_ = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM, reqKey_));
    respAead_ = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM, respKey_));
  } else if (sec == vmess::kSecChaCha20Poly1305) {
    reqAead_ = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::ChaCha20Poly1305,
                                                  vmess::chachaKeyDerive(reqKey_)));
    respAead_ = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::ChaCha20Poly1305,
                                                   vmess::chachaKeyDerive(respKey_)));
  }
}

// The count goes into bytes 0 and 1, high byte first, and IV bytes 2 to 11 fill the rest. It
// advances on every call, so call this exactly once per chunk: 258 gives 01 02 and leaves 259.
vmess::Nonce12 peer::nonce(const Key16& iv, uint16_t& count) {
  vmess::Nonce12 n{};
  n[0] = static_cast<uint8_t>(count >> 8);
  n[1] = static_cast<uint8_t>(count & 0xff);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  count = static_cast<uint16_t>(count + 1);
  return n;
}

std::vector<uint8_t> peer::responseHeader(uint8_t v, uint8_t cmd) {
  // The check byte is the caller's v, not respV_, so a test can also send one that does not match
  // the request.
  std::vector<uint8_t> plain{v, 0, cmd, 0};
  return sealResponseHeader(plain);
}

std::vector<uint8_t> peer::sealResponseHeader(Bytes plain) {
  if (!aead_) {
    std::vector<uint8_t> out(plain.begin(), plain.end());
    // Encryption with OpenSSL's CFB so the client's own CFB is checked against it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, respKey_.data(), respIV_.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  auto lenCipher = vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM,
                                           vmess::kdf16(respKey_, {"AEAD Resp Header Len Key"}));
  auto hdrCipher = vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM,
                                           vmess::kdf16(respKey_, {"AEAD Resp Header Key"}));
  std::array<uint8_t, 2> len{static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  // The sealed length takes 18 bytes and the header gains a 16-byte tag, so a 4-byte header
  // becomes 38 bytes.
  std::vector<uint8_t> out(18 + plain.size() + 16);
  (*lenCipher)->seal(vmess::kdf12(respIV_, {"AEAD Resp Header Len IV"}), len, out.data());
  (*hdrCipher)->seal(vmess::kdf12(respIV_, {"AEAD Resp Header IV"}), plain, out.data() + 18);
  return out;
}

std::vector<uint8_t> peer::responseSizeField(uint16_t size) {
  // Each call uses up one mask, even for a size field sent without a body.
  uint16_t masked = size ^ respMask_->next();
  return {static_cast<uint8_t>(masked >> 8), static_cast<uint8_t>(masked)};
}

std::vector<uint8_t> peer::responseChunk(Bytes payload) {
  size_t tag = respAead_ ? 16 : 0;
  // The size on the wire includes the tag: 100 bytes of payload are announced as 116 when sealed
  // and as 100 when not.
  auto out = responseSizeField(static_cast<uint16_t>(payload.size() + tag));
  size_t at = out.size();
  out.resize(at + payload.size() + tag);
  if (respAead_) {
    respAead_->seal(nonce(respIV_, respCount_), payload, out.data() + at);
  } else if (!payload.empty()) {
    std::memcpy(out.data() + at, payload.data(), payload.size());
  }
  return out;
}

// An empty chunk marks the end. When sealed it is still a 16-byte tag and uses up a nonce.
std::vector<uint8_t> peer::responseEnd() { return responseChunk({}); }

Task<Result<chunk>> peer::readChunk(net::Stream& s) {
  auto head = co_await readN(s, 2);
  if (!head) co_return head.error();
  chunk c;
  c.size = static_cast<uint16_t>(((*head)[0] << 8 | (*head)[1]) ^ reqMask_->next());
  size_t tag = reqAead_ ? 16 : 0;
  // A size equal to the tag alone means there is no payload, which marks the end; without a cipher
  // that size is 0.
  if (c.size == tag) {
    c.end = true;
    if (tag) {
      // The end chunk is a sealed empty payload: its tag must open too.
      auto body = co_await readN(s, tag);
      if (!body) co_return body.error();
      // Gives open a valid output address, though an empty payload has nothing to store.
      uint8_t none = 0;
      if (!reqAead_->open(nonce(reqIV_, reqCount_), *body, &none)) co_return Error::make("end chunk does not open");
    }
    co_return c;
  }
  // Must come before the subtraction below, which would wrap around for a size smaller than the
  // tag.
  if (c.size < tag) co_return base::errorf("request chunk size %d too small", c.size);
  auto body = co_await readN(s, c.size);
  if (!body) co_return body.error();
  c.payload.resize(c.size - tag);
  if (reqAead_) {
    if (!reqAead_->open(nonce(reqIV_, reqCount_), *body, c.payload.data()))
      co_return Error::make("request chunk does not open");
  } else {
    c.payload = std::move(*body);
  }
  co_return c;
}

}  // namespace vmesstest
