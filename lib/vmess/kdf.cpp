/*
 * Derives keys by stacking HMACs, with plain SHA-256 at the bottom. The chain of levels is built
 * first, then the top one makes a running hash that takes the key argument as its message; the
 * root text and the path elements serve as the HMAC keys. Making a hash recurses down the parent
 * pointers, and finishing it recurses again, so the levels must outlive every hash made from them.
 */
#include "lib/vmess/kdf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace vmess {

namespace {

constexpr size_t kBlock = 64;
constexpr std::string_view kRootKey = "VMess AEAD KDF";

class sha256Object final : public HashObject {
 public:
  sha256Object() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256Object() override { EVP_MD_CTX_free(ctx_); }
  void write(Bytes data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalising ends the digest context, so sum() can be called once and no write may follow it.
  std::array<uint8_t, 32> sum() override {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// HMAC over the hash that `inner` makes.
class hmacObject final : public HashObject {
 public:
  hmacObject(const KdfHash* under, Bytes key) : under_(under) {
    std::array<uint8_t, kBlock> k{};
    // As in standard HMAC, a key over 64 bytes is replaced by its hash, here the hash of the level
    // below; a shorter one is padded with zeros.
    if (key.size() > kBlock) {
      auto h = makeUnder();
      h->write(key);
      auto d = h->sum();
      std::copy(d.begin(), d.end(), k.begin());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<uint8_t, kBlock> ipad{};
    for (size_t i = 0; i < kBlock; ++i) {
      ipad[i] = k[i] ^ 0x36;
      opad_[i] = k[i] ^ 0x5c;
    }
    inner_ = makeUnder();
    inner_->write(ipad);
  }
  void write(Bytes data) override { inner_->write(data); }
  std::array<uint8_t, 32> sum() override {
    auto innerSum = inner_->sum();
    // The outer pass needs a fresh hash of the level below, which is why under_ must still be
    // valid here.
    auto outer = makeUnder();
    outer->write(opad_);
    outer->write(innerSum);
    return outer->sum();
  }

 private:
  std::unique_ptr<HashObject> makeUnder() const {
    if (under_) return under_->create();
    return std::make_unique<sha256Object>();
  }
  const KdfHash* under_;
  std::unique_ptr<HashObject> inner_;
  std::array<uint8_t, kBlock> opad_{};
};

}  // namespace

std::unique_ptr<HashObject> KdfHash::create() const { return std::make_unique<hmacObject>(parent, value); }

std::array<uint8_t, 32> kdf(Bytes key, std::initializer_list<KdfLabel> path) {
  std::vector<KdfHash> levels;
  // Each level points at the one before it inside this vector. Without the reserve, a push_back
  // could move the elements and leave those pointers dangling; two path elements need three slots.
  levels.reserve(path.size() + 1);
  levels.push_back(KdfHash{nullptr, std::vector<uint8_t>(kRootKey.begin(), kRootKey.end())});
  for (const auto& label : path) {
    const KdfHash* below = &levels.back();
    levels.push_back(KdfHash{below, std::vector<uint8_t>(label.bytes.begin(), label.bytes.end())});
  }
  auto h = levels.back().create();
  h->write(key);
  return h->sum();
}

Key16 kdf16(Bytes key, std::initializer_list<KdfLabel> path) {
  auto full = kdf(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Nonce12 kdf12(Bytes key, std::initializer_list<KdfLabel> path) {
  auto full = kdf(key, path);
  Nonce12 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

}  // namespace vmess
