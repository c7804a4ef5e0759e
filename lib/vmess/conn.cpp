/*
 * Carries a byte stream inside VMess framing over another stream. handshake() draws the secrets,
 * setSecrets() derives both directions' keys, masks and nonces from them, and sendHeader() tells
 * the server the request half. After that write() cuts data into masked, optionally sealed chunks,
 * while read() decodes the response header once and then unpacks chunks from one buffer. Masks and
 * nonces depend on how many chunks went before, so chunks have to be encoded and decoded in wire
 * order. closeWrite() and close() share terminated_, so at most one end chunk is attempted.
 */
#include "lib/vmess/conn.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/net/tcp.h"

namespace vmess {

using base::Error;
using base::errorf;
using net::IoResult;
using net::Task;

namespace {

// Chunks of one write() sealed into one transport write. The read buffer starts with room for two
// full chunks and grows to as many as a batch when the transport keeps filling it (bulk traffic),
// so idle connections stay small and busy ones make few system calls.
constexpr size_t kBatchChunks = 8;
// A full sealed chunk is 2 + 8192 + 16 = 8210 bytes, so the read buffer starts at 16,420 bytes and
// reaches its cap of 65,680 after two doublings.
constexpr size_t kMaxChunkWire = 2 + kMaxChunkPayload + aeadCipher::kTagSize;
constexpr size_t kReadBufferMin = 2 * kMaxChunkWire;
constexpr size_t kReadBufferMax = kBatchChunks * kMaxChunkWire;

// Clears a flag when the operation that set it ends, however it ends.
struct flagGuard {
  bool& flag;
  explicit flagGuard(bool& f) : flag(f) { flag = true; }
  ~flagGuard() { flag = false; }
};

}  // namespace

conn::conn(std::shared_ptr<net::Stream> tcp, uint8_t sec, bool aead, const Key16& uuid, Target target)
    : tcp_(std::move(tcp)), sec_(sec), uuid_(uuid), aead_(aead), target_(std::move(target)) {}

// close() returns at once if it already ran, so an earlier explicit close is not repeated here.
conn::~conn() { close(); }

// The response key and IV are computed from the request ones instead of being sent: the first 16
// bytes of their SHA-256 in AEAD form, their MD5 in legacy form. This has to run before
// sendHeader(), write() or read(), which use the fields and masks it fills.
Error conn::setSecrets(const Key16& key, const Key16& iv, uint8_t v) {
  reqKey_ = key;
  reqIV_ = iv;
  respV_ = v;
  if (aead_) {
    auto k = sha256(reqKey_), i = sha256(reqIV_);
    std::memcpy(respKey_.data(), k.data(), 16);
    std::memcpy(respIV_.data(), i.data(), 16);
  } else {
    respKey_ = md5(reqKey_);
    respIV_ = md5(reqIV_);
  }
  // Each direction masks its lengths with a stream seeded by its own IV, so recvMask_ can be made
  // only after respIV_ is derived.
  sendMask_ = newShakeParser(reqIV_);
  recvMask_ = newShakeParser(respIV_);
  if (sec_ != kSecNone) {
    // fillNonceBase: bytes 2 to 11 come from the direction's IV; 0 and 1 carry the counter.
    std::memcpy(wNonce_.data() + 2, reqIV_.data() + 2, 10);
    std::memcpy(rNonce_.data() + 2, respIV_.data() + 2, 10);
  }
  return initReqCrypto();
}

// AES-128 takes the 16-byte request key as it is; ChaCha20 needs 32 bytes, so chachaKeyDerive()
// stretches it. In handshake() an unknown security value fails here, before any header is sent.
Error conn::initReqCrypto() {
  switch (sec_) {
    case kSecAES128GCM: {
      auto c = aeadCipher::make(aeadCipher::Kind::AES128GCM, reqKey_);
      if (!c) return c.error();
      wAead_ = std::move(*c);
      return {};
    }
    case kSecChaCha20Poly1305: {
      auto c = aeadCipher::make(aeadCipher::Kind::ChaCha20Poly1305, chachaKeyDerive(reqKey_));
      if (!c) return c.error();
      wAead_ = std::move(*c);
      return {};
    }
    case kSecNone:
      wAead_.reset();
      return {};
    default:
      return errorf("vmess: bad security %d", sec_);
  }
}

// Mirrors initReqCrypto() for the response key. decodeRespHeader() calls it only after the header
// has been accepted.
Error conn::initRespCrypto() {
  switch (sec_) {
    case kSecAES128GCM: {
      auto c = aeadCipher::make(aeadCipher::Kind::AES128GCM, respKey_);
      if (!c) return c.error();
      rAead_ = std::move(*c);
      return {};
    }
    case kSecChaCha20Poly1305: {
      auto c = aeadCipher::make(aeadCipher::Kind::ChaCha20Poly1305, chachaKeyDerive(respKey_));
      if (!c) return c.error();
      rAead_ = std::move(*c);
      return {};
    }
    case kSecNone:
      rAead_.reset();
      return {};
    default:
      return errorf("vmess: bad security %d", sec_);
  }
}

Task<Error> conn::handshake(int64_t unixTime) {
  // One draw supplies everything: bytes 0-15 the key, 16-31 the IV, 32 the response check byte, 33
  // the padding length and 34-48 the padding. If byte 33 is 0xA7, its low nibble gives padLen 7
  // and bytes 34 to 40 are sent.
  std::array<uint8_t, 16 + 16 + 1 + 1 + 15> random{};
  if (auto err = randomBytes(random)) co_return err;
  Key16 key, iv;
  std::memcpy(key.data(), random.data(), 16);
  std::memcpy(iv.data(), random.data() + 16, 16);
  if (auto err = setSecrets(key, iv, random[32])) co_return err;
  size_t padLen = random[33] & 0x0f;
  co_return co_await sendHeader(unixTime, Bytes(random.data() + 34, padLen));
}

Task<Error> conn::sendHeader(int64_t unixTime, Bytes padding) {
  requestHeader h;
  h.reqIV = reqIV_;
  h.reqKey = reqKey_;
  h.respV = respV_;
  h.opt = opt_;
  h.sec = sec_;
  h.target = target_;
  auto plain = marshalRequestHeader(h, padding);
  Key16 cmdKey = cmdKeyFor(uuid_);
  std::vector<uint8_t> wire;
  if (aead_) {
    auto sealed = sealAEADHeader(cmdKey, plain, unixTime);
    if (!sealed) co_return sealed.error();
    wire = std::move(*sealed);
  } else {
    // The authenticator and the encrypted header go out in one write.
    auto sealed = sealLegacyHeader(cmdKey, plain, unixTime);
    if (!sealed) co_return sealed.error();
    Key16 auth = legacyAuth(uuid_, unixTime);
    wire.assign(auth.begin(), auth.end());
    wire.insert(wire.end(), sealed->begin(), sealed->end());
  }
  auto r = co_await tcp_->write(wire);
  if (r.err) co_return r.err;
  // Set only after the write succeeds, because closeWrite() and close() send an end chunk only
  // behind a complete header.
  hdrSent_ = true;
  co_return Error{};
}

// The size on the wire counts the tag but not its own two bytes: 100 payload bytes with a cipher
// give size 116 and a return of 118. An empty payload makes the end chunk, 18 bytes sealed or 2
// bytes plain. Each call uses up a mask, and a nonce when sealing, so encoded chunks have to be
// sent in turn or the peer loses step.
base::Result<size_t> conn::writeChunk(Bytes payload, uint8_t* out) {
  size_t size = payload.size() + overhead();
  uint16_t masked = static_cast<uint16_t>(size) ^ sendMask_->next();
  out[0] = static_cast<uint8_t>(masked >> 8);
  out[1] = static_cast<uint8_t>(masked);
  if (wAead_) {
    nextWNonce();
    if (!wAead_->seal(wNonce_, payload, out + 2)) return Error::make("vmess: seal chunk failed");
  } else if (!payload.empty()) {
    std::memcpy(out + 2, payload.data(), payload.size());
  }
  return 2 + size;
}

Task<IoResult> conn::write(std::span<const uint8_t> buf) {
  if (closed_) co_return IoResult{0, net::errClosed()};
  if (buf.empty()) co_return IoResult{};
  if (terminated_) co_return IoResult{0, net::errClosed()};
  flagGuard busy(writing_);
  const size_t perChunk = 2 + overhead();
  size_t done = 0;
  while (done < buf.size()) {
    size_t left = buf.size() - done;
    // Rounds up, then caps at eight chunks. With a cipher, 20,000 bytes left make chunks of 8192,
    // 8192 and 3616 bytes; need is 3 * 18 + 20,000 = 20,054, and ends becomes 8210, 16,420 and
    // 20,054.
    size_t chunks = std::min(kBatchChunks, (left + kMaxChunkPayload - 1) / kMaxChunkPayload);
    size_t need = chunks * perChunk + std::min(left, chunks * kMaxChunkPayload);
    if (wbuf_.size() < need) wbuf_.resize(need);
    std::array<size_t, kBatchChunks> ends{};
    std::array<size_t, kBatchChunks> payloads{};
    size_t wlen = 0, batch = 0;
    for (size_t i = 0; i < chunks; ++i) {
      size_t n = std::min(kMaxChunkPayload, left - batch);
      auto len = writeChunk(buf.subspan(done + batch, n), wbuf_.data() + wlen);
      if (!len) co_return IoResult{done, len.error()};
      wlen += *len;
      batch += n;
      ends[i] = wlen;
      payloads[i] = n;
    }
    auto r = co_await tcp_->write({wbuf_.data(), wlen});
    if (r.err) {
      // Only payloads whose whole chunk went out count as written. Had the transport taken 17,000
      // bytes of that example, two chunks qualify and done grows by 16,384.
      for (size_t i = 0; i < chunks && ends[i] <= r.n; ++i) done += payloads[i];
      co_return IoResult{done, r.err};
    }
    done += batch;
  }
  co_return IoResult{done, {}};
}

Task<Error> conn::closeWrite() {
  if (closed_) co_return net::errClosed();
  if (!hdrSent_ || terminated_) co_return Error{};
  // Set before the wait, so a close() or write() that starts meanwhile neither adds a second end
  // chunk nor puts data behind this one.
  terminated_ = true;
  std::array<uint8_t, 2 + aeadCipher::kTagSize> end{};
  auto len = writeChunk({}, end.data());
  if (!len) co_return len.error();
  auto r = co_await tcp_->write({end.data(), *len});
  co_return r.err;
}

// close() is not a coroutine and also runs from the destructor, so this sends synchronously on the
// socket itself. A transport that is not a TcpStream gets no end chunk.
void conn::sendEndChunkNow() {
  std::array<uint8_t, 2 + aeadCipher::kTagSize> end{};
  auto len = writeChunk({}, end.data());
  if (!len) return;
  auto* t = dynamic_cast<net::TcpStream*>(tcp_.get());
  if (!t) return;
  boost::system::error_code ec;
  t->socket().non_blocking(true, ec);
  if (!ec) t->socket().send(net::asio::buffer(end.data(), *len), 0, ec);
}

void conn::close() {
  if (closed_) return;
  closed_ = true;
  // During a write the transport may have sent only part of a chunk, and an end chunk inserted
  // there would be taken for that chunk's bytes.
  if (hdrSent_ && !terminated_ && !writing_) {
    terminated_ = true;
    sendEndChunkNow();
  }
  tcp_->close();
}

// An EOF inside a unit becomes an unexpected EOF, which keeps truncation apart from an orderly
// end; other errors pass through.
Error conn::inputError(const Error& err, bool partial) const {
  if (partial && err.is(net::errEOF())) return net::errUnexpectedEOF();
  return err;
}

// May move or reallocate inbuf_, so pointers into it have to be taken after the call. rbuf_ points
// there too, and read() gets this far only when rbuf_ is empty.
Task<Error> conn::fill(size_t k) {
  if (avail() >= k) co_return Error{};
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rpos_ > 0 && inbuf_.size() - rpos_ < k) {
    std::memmove(inbuf_.data(), inbuf_.data() + rpos_, avail());
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (inbuf_.size() < std::max(k, kReadBufferMin)) inbuf_.resize(std::max(k, kReadBufferMin));
  while (avail() < k) {
    size_t room = inbuf_.size() - rend_;
    auto r = co_await tcp_->read({inbuf_.data() + rend_, room});
    rend_ += r.n;
    if (r.n == room && inbuf_.size() < kReadBufferMax) inbuf_.resize(std::min(2 * inbuf_.size(), kReadBufferMax));
    // Bytes that arrive together with an error still satisfy the request if they are enough.
    if (r.err) co_return avail() >= k ? Error{} : r.err;
  }
  co_return Error{};
}

// rpos_ passes the header only once all of it is accepted, so a call that fails while waiting
// leaves the bytes buffered and the next read() starts the header again.
Task<Error> conn::decodeRespHeader() {
  size_t total = 0;
  if (aead_) {
    if (auto err = co_await fill(kAEADRespLengthSize)) co_return inputError(err, avail() > 0);
    auto len = openAEADRespLength(respKey_, respIV_, {inbuf_.data() + rpos_, kAEADRespLengthSize});
    if (!len) co_return len.error();
    // The length leaves out the tag: a length of 4 means 4 + 16 bytes follow the sealed length
    // field.
    total = kAEADRespLengthSize + *len + aeadCipher::kTagSize;
    if (auto err = co_await fill(total)) co_return inputError(err, true);
    auto plain = openAEADRespHeader(respKey_, respIV_,
                                    {inbuf_.data() + rpos_ + kAEADRespLengthSize, *len + aeadCipher::kTagSize});
    if (!plain) co_return plain.error();
    if (auto err = checkRespHeader(*plain, respV_)) co_return err;
  } else {
    total = kLegacyRespSize;
    if (auto err = co_await fill(total)) co_return inputError(err, avail() > 0);
    auto plain = openLegacyRespHeader(respKey_, respIV_, {inbuf_.data() + rpos_, total});
    if (!plain) co_return plain.error();
    if (auto err = checkRespHeader(*plain, respV_)) co_return err;
  }
  if (auto err = initRespCrypto()) co_return err;
  rpos_ += total;
  respReady_ = true;
  co_return Error{};
}

size_t conn::takeBuffered(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), rbuf_.size());
  if (n == 0) return 0;
  std::memcpy(buf.data(), rbuf_.data(), n);
  rbuf_ = rbuf_.subspan(n);
  return n;
}

Task<IoResult> conn::read(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{0, net::errClosed()};
  if (buf.empty()) co_return IoResult{};
  if (!respReady_) {
    if (auto err = co_await decodeRespHeader()) co_return IoResult{0, err};
  }
  size_t n = takeBuffered(buf);
  if (!rbuf_.empty() || n == buf.size()) co_return IoResult{n, {}};

  // Opens chunks while they fit; once some bytes are in hand, only chunks already buffered.
  const size_t ovh = overhead();
  for (;;) {
    // Bytes already opened are returned first; the stored end or error waits for the next call and
    // stays set.
    if (rerr_) co_return n > 0 ? IoResult{n, {}} : IoResult{0, rerr_};
    if (!pendingSize_) {
      if (avail() < 2) {
        if (n > 0) co_return IoResult{n, {}};
        if (auto err = co_await fill(2)) co_return IoResult{0, inputError(err, avail() > 0)};
      }
      uint16_t raw = static_cast<uint16_t>(inbuf_[rpos_] << 8 | inbuf_[rpos_ + 1]);
      rpos_ += 2;
      // The mask may be drawn only once per chunk, so the size is kept in a member: if this call
      // ends before the payload arrives, the next one resumes with it.
      pendingSize_ = raw ^ recvMask_->next();
    }
    size_t size = *pendingSize_;
    if (size == ovh) {
      rerr_ = net::errEOF();  // the end chunk; its tag is not read
      continue;
    }
    if (size < ovh) {
      rerr_ = errorf("vmess: bad chunk size %d", size);
      continue;
    }
    if (size > kMaxChunkPayload + ovh) {
      rerr_ = errorf("vmess: oversized chunk %d", size);
      continue;
    }
    size_t plainLen = size - ovh;
    bool fits = plainLen <= buf.size() - n;
    if (n > 0 && (!fits || avail() < size)) co_return IoResult{n, {}};
    if (avail() < size) {
      if (auto err = co_await fill(size)) co_return IoResult{0, inputError(err, true)};
    }
    uint8_t* src = inbuf_.data() + rpos_;
    // A chunk too big for the caller's space is opened in place. With a 1000-byte buffer and an
    // 8192-byte payload, this call returns 1000 bytes and rbuf_ keeps 7192 for later reads.
    uint8_t* dst = fits ? buf.data() + n : src;
    if (rAead_) {
      nextRNonce();
      if (!rAead_->open(rNonce_, {src, size}, dst)) {
        rerr_ = errorf("vmess: chunk decrypt: %w", errAuthFailed());
        continue;
      }
    } else if (dst != src) {
      std::memcpy(dst, src, plainLen);
    }
    rpos_ += size;
    pendingSize_.reset();
    if (!fits) {
      // rpos_ has passed these bytes, yet they stay intact until the next fill().
      rbuf_ = {src, plainLen};
      n += takeBuffered(buf.subspan(n));
      co_return IoResult{n, {}};
    }
    n += plainLen;
    if (n == buf.size()) co_return IoResult{n, {}};
  }
}

}  // namespace vmess
