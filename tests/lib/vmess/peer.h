// The server's side of VMess, written for tests and the fuzz harness: it opens request headers,
// seals response headers and encodes and decodes chunks. Length masks and nonces are computed
// here independently of the client (masks from OpenSSL's one-shot SHAKE128), so a fault in the
// client's own stream code cannot cancel itself out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/result.h"
#include "lib/net/stream.h"
#include "lib/vmess/crypto.h"
#include "lib/vmess/header.h"

namespace vmesstest {

using vmess::Bytes;
using vmess::Key16;

// SHAKE128 output of a seed, two bytes at a time, from OpenSSL's one-shot squeeze.
class maskStream {
 public:
  explicit maskStream(const Key16& seed) : seed_(seed) {}
  uint16_t next();

 private:
  Key16 seed_;
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
};

// SHAKE128 of `seed`, `n` bytes, in one call to OpenSSL.
std::vector<uint8_t> shake128OneShot(Bytes seed, size_t n);

// A request header as the server sees it.
struct request {
  uint8_t version = 0, respV = 0, opt = 0, sec = 0, padLen = 0, cmd = 0;
  Key16 reqIV{}, reqKey{};
  vmess::Target target;
  int64_t time = 0;  // from the auth ID or the legacy authenticator
  size_t plainSize = 0;
};

// Reads and opens one request header from `s` (AEAD or legacy form) and checks its checksum and
// authenticator against the clock (within two minutes).
net::Task<base::Result<request>> readRequest(net::Stream& s, const Key16& uuid, bool aead);

// One chunk of the request direction.
struct chunk {
  uint16_t size = 0;  // unmasked size field
  std::vector<uint8_t> payload;
  bool end = false;
};

class peer {
 public:
  peer(uint8_t sec, bool aead, const Key16& reqKey, const Key16& reqIV, uint8_t respV);

  // The response header with this authentication byte and command.
  std::vector<uint8_t> responseHeader(uint8_t v, uint8_t cmd = 0);
  std::vector<uint8_t> responseHeader() { return responseHeader(respV_, 0); }
  // A response header with this plain content (the legacy form takes its first 4 bytes).
  std::vector<uint8_t> sealResponseHeader(Bytes plain);
  // The next response chunk carrying `payload` (sealed unless the security is none).
  std::vector<uint8_t> responseChunk(Bytes payload);
  // The end chunk of the response.
  std::vector<uint8_t> responseEnd();
  // A size field alone, masked with the next mask; its payload is up to the caller.
  std::vector<uint8_t> responseSizeField(uint16_t size);

  // Reads the next request chunk from `s` and opens it.
  net::Task<base::Result<chunk>> readChunk(net::Stream& s);

  const Key16& respKey() const { return respKey_; }
  const Key16& respIV() const { return respIV_; }
  uint16_t requestCount() const { return reqCount_; }

 private:
  vmess::Nonce12 nonce(const Key16& iv, uint16_t& count);
  bool aead_;
  Key16 reqKey_, reqIV_, respKey_{}, respIV_{};
  uint8_t respV_;
  std::optional<maskStream> reqMask_, respMask_;
  uint16_t reqCount_ = 0, respCount_ = 0;
  std::unique_ptr<vmess::aeadCipher> reqAead_, respAead_;
};

}  // namespace vmesstest
