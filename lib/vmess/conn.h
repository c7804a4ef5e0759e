// One VMess connection over a transport stream (TCP in the product): the request header, then
// the chunk stream both ways with length masks and the body cipher. The response header is read
// by the first read(). One reader and one writer may work at once: reading touches only the
// response-side fields, writing only the request-side ones.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/net/stream.h"
#include "lib/vmess/crypto.h"
#include "lib/vmess/header.h"
#include "lib/vmess/shake.h"

namespace vmess {

// Largest payload of one chunk.
inline constexpr size_t kMaxChunkPayload = 8192;

// Writes the counter into bytes 0 and 1 of the nonce (big-endian), then advances it; the
// counter wraps from 65,535 to 0.
inline void nextNonce(Nonce12& nonce, uint16_t& count) {
  nonce[0] = static_cast<uint8_t>(count >> 8);
  nonce[1] = static_cast<uint8_t>(count);
  ++count;
}

class conn final : public net::Stream {
 public:
  conn(std::shared_ptr<net::Stream> tcp, uint8_t sec, bool aead, const Key16& uuid, Target target);
  ~conn() override;

  // Draws the connection's secrets, sends the request header and readies the request cipher.
  net::Task<base::Error> handshake(int64_t unixTime);

  // The handshake's steps, public so tests can fix the secrets. setSecrets derives the response
  // key and IV, the length masks and nonces, and makes the request cipher.
  base::Error setSecrets(const Key16& reqKey, const Key16& reqIV, uint8_t respV);
  // Builds the request header with this padding (0 to 15 bytes), seals it in the connection's
  // header form and writes it.
  net::Task<base::Error> sendHeader(int64_t unixTime, Bytes padding);

  net::Task<net::IoResult> read(std::span<uint8_t> buf) override;
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override;
  // VMess has no half-close of its own: this sends the end chunk, which tells the server that
  // the request is complete, and leaves the response direction open. Later writes fail.
  net::Task<base::Error> closeWrite() override;
  // Sends the end chunk when it is still due (and no write is under way), then closes the
  // transport. The end chunk is written without waiting: when the socket cannot take its few
  // bytes at once it is dropped, like any failure of that write.
  void close() override;
  void setReadDeadline(std::optional<net::TimePoint> at) override { tcp_->setReadDeadline(at); }
  void setWriteDeadline(std::optional<net::TimePoint> at) override { tcp_->setWriteDeadline(at); }
  std::string localAddr() const override { return tcp_->localAddr(); }
  std::string remoteAddr() const override { return tcp_->remoteAddr(); }

 private:
  size_t overhead() const { return sec_ == kSecNone ? 0 : aeadCipher::kTagSize; }
  base::Error initReqCrypto();
  base::Error initRespCrypto();
  // Encodes one chunk (masked size, then the sealed or plain payload) at `out`; returns its size.
  base::Result<size_t> writeChunk(Bytes payload, uint8_t* out);
  void nextWNonce() { nextNonce(wNonce_, wCount_); }
  void nextRNonce() { nextNonce(rNonce_, rCount_); }
  void sendEndChunkNow();

  net::Task<base::Error> decodeRespHeader();
  // Makes `k` bytes available at inbuf_[rpos_] (reading from the transport as needed).
  net::Task<base::Error> fill(size_t k);
  size_t avail() const { return rend_ - rpos_; }
  size_t takeBuffered(std::span<uint8_t> buf);
  // A transport error met while `partial` bytes of a unit (header or chunk) had arrived.
  base::Error inputError(const base::Error& err, bool partial) const;

  std::shared_ptr<net::Stream> tcp_;
  uint8_t opt_ = kOptions;
  uint8_t sec_;
  Key16 uuid_;
  bool aead_;
  Key16 reqKey_{}, reqIV_{}, respKey_{}, respIV_{};
  uint8_t respV_ = 0;
  Target target_;
  std::optional<shakeParser> sendMask_, recvMask_;
  Nonce12 wNonce_{}, rNonce_{};
  uint16_t wCount_ = 0, rCount_ = 0;
  std::unique_ptr<aeadCipher> wAead_, rAead_;
  bool respReady_ = false;
  bool hdrSent_ = false;
  bool terminated_ = false;
  bool writing_ = false;
  bool closed_ = false;

  // Write side: sealed chunks of one write() batched into one transport write.
  std::vector<uint8_t> wbuf_;

  // Read side: bytes from the transport, read in large pieces and parsed in place.
  std::vector<uint8_t> inbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::span<uint8_t> rbuf_;              // opened payload not yet handed to the reader
  std::optional<uint16_t> pendingSize_;  // unmasked size of the chunk being read
  base::Error rerr_;                     // the response stream's end: EOF or a fatal error
};

}  // namespace vmess
