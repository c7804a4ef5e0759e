// The obfuscated connection's frames, keys and reader, checked against a peer that builds and
// opens frames byte by byte, and against a known-answer vector computed independently.
#include "lib/obfs/conn.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/base/format.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/obfs/aead.h"
#include "lib/obfs/keys.h"
#include "tests/support/bytes.h"
#include "tests/support/coro.h"
#include "tests/support/mem_pipe.h"

using namespace std::chrono_literals;
using net::Task;
namespace asio = net::asio;

namespace {

// Takes two digits at a time, so a trailing odd digit is dropped, and std::stoi throws on a pair
// that does not start with a hex digit.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The copy has no bound of its own: the text must decode to at most 32 bytes. A shorter one leaves
// zeros at the end of the key.
obfs::Key32 key32(std::string_view h) {
  auto v = unhex(h);
  obfs::Key32 k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Vector computed with an independent X25519/HKDF/ChaCha20-Poly1305 implementation.
const obfs::Key32 kScalarA = key32("0002030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f60");
const obfs::Key32 kScalarB = key32("2022232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40");
// Each public key belongs to the scalar of the same letter. A side derives its keys from its own
// scalar and the other side's public key.
const obfs::Key32 kPublicA = key32("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
const obfs::Key32 kPublicB = key32("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
// Keys are named by direction: kAtoB is what a writes with and b reads with, kBtoA the reverse.
const obfs::Key32 kAtoB = key32("1a99b86a87cd51f9d288457e273e625591f22503ea0783fc92713beadb3aabed");
const obfs::Key32 kBtoA = key32("c58d95a4be9466841c11bbea9ece7939da7e5e6344ae0f8d3cd7f66504627a76");
// "hello" and "world" sent by a (sequence numbers 0 and 1), "from b" sent by b.
const char* kFrameHello = "001a6281b595ce9a9543a65db47c6c44631fb7217aa7738af4bc2ee0";
// The prefix 001a is 26: 5 header bytes, 5 payload bytes and the 16-byte tag. With the two length
// bytes the frame takes 28 bytes.
const char* kFrameWorld = "001a21a416a99521dcefd26338aad6dd64e2cfc85c79d81918459149";
const char* kFrameFromB = "001b44882ae07b36da56e496694b59040b80b8f5811682c378e8e55b66";

// Slows cover traffic down (or speeds it up) for one test.
class CoverTimingScope {
 public:
  // The timing is a process-wide global, so it is saved here and put back by the destructor even
  // when a test ends early. The tests declare the scope before their Peer, so the connection is
  // created with the new timing already in force.
  explicit CoverTimingScope(obfs::CoverTiming t) : saved_(obfs::defaultCoverTiming) { obfs::defaultCoverTiming = t; }
  ~CoverTimingScope() { obfs::defaultCoverTiming = saved_; }

 private:
  obfs::CoverTiming saved_;
};
// The first value is the minimum delay and the second bounds the random part added to it. With an
// hour's wait, no cover frame takes a sequence number or slips between the bytes a test compares.
const obfs::CoverTiming kNoCoverSoon{std::chrono::hours(1), std::chrono::milliseconds(1)};

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  // The value of the two-byte length prefix: header, payload and tag, without the prefix itself.
  size_t sealedLen = 0;
};

// The "b" end of an in-memory pipe whose "a" end is an obfs::Conn keyed with the vector's keys.
struct Peer {
  // The peer plays b, so it seals with kBtoA and opens with kAtoB, while the connection gets the
  // same pair as its write and read keys.
  explicit Peer(net::Executor ex) : sealer(kBtoA), opener(kAtoB) {
    auto [a, b] = testsupport::memPipe(ex);
    conn = obfs::Conn::create(ex, a, obfs::SessionKeys{kAtoB, kBtoA});
    raw = b;
  }

  // Seals `plain` as the next frame toward the connection.
  std::vector<uint8_t> seal(std::vector<uint8_t> plain) {
    // The plaintext length is kept before the buffer grows, because sealing works in place and
    // puts the tag in the added space.
    size_t n = plain.size();
    plain.resize(n + obfs::kTagSize);
    // Every call uses up a sequence number, so frames must go out in the order they were sealed.
    // Tests set wseq by hand to break that order.
    sealer.seal(wseq++, plain.data(), n);
    // Big-endian length of ciphertext plus tag: a 10-byte plaintext gives 26, written 00 1a.
    std::vector<uint8_t> out = {uint8_t(plain.size() >> 8), uint8_t(plain.size())};
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }

  // Lays out R (2 bytes), type (1), N (2), the payload, then padding. N counts the payload alone;
  // R counts type, N, payload and padInRecord, while padAfter lies beyond R. "second" with
  // padInRecord 4 gives N = 6 and R = 6 + 3 + 4 = 13. The padding is 0xee so that it shows if a
  // reader hands it out as data.
  static std::vector<uint8_t> plaintext(uint8_t type, std::string_view payload, size_t padInRecord = 0,
                                        size_t padAfter = 0) {
    size_t r = payload.size() + 3 + padInRecord;
    std::vector<uint8_t> p = {uint8_t(r >> 8), uint8_t(r), type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), padInRecord + padAfter, 0xee);
    return p;
  }

  Task<> send(const std::vector<uint8_t>& bytes) {
    auto r = co_await raw->write(bytes);
    EXPECT_FALSE(r.err);
  }

  // The next frame the connection sent, opened; nullopt when none comes within `wait`.
  Task<std::optional<Frame>> next(net::Clock::duration wait = 2s) {
    // The deadline covers just the two length bytes. It is lifted before the body is read, so a
    // frame that has begun is not cut off by `wait`.
    raw->setReadDeadline(net::Clock::now() + wait);
    uint8_t len[2];
    auto r = co_await net::readFull(*raw, len);
    raw->setReadDeadline(std::nullopt);
    if (r.err) co_return std::nullopt;
    Frame f;
    f.sealedLen = size_t(len[0]) << 8 | len[1];
    std::vector<uint8_t> body(f.sealedLen);
    if ((co_await net::readFull(*raw, body)).err) co_return std::nullopt;
    // Opens in place, after which the plaintext starts at body[0]. The number advances with each
    // frame, so a lost, repeated or reordered frame fails here.
    auto err = opener.open(rseq++, body.data(), body.size());
    EXPECT_FALSE(err) << err.message();
    if (err) co_return std::nullopt;
    size_t rec = size_t(body[0]) << 8 | body[1];
    size_t n = size_t(body[3]) << 8 | body[4];
    EXPECT_EQ(rec, n + 3) << "this side sends R = N + 3";
    // 21 is the 5 header bytes plus the 16-byte tag; any padding would make the sealed part
    // longer.
    EXPECT_EQ(f.sealedLen, n + 21) << "and nothing after the payload";
    f.type = body[2];
    f.payload.assign(body.begin() + 5, body.begin() + 5 + static_cast<ptrdiff_t>(n));
    co_return f;
  }

  obfs::Aead sealer, opener;
  // One counter for each direction, both starting at 0 as the connection's own do.
  uint64_t wseq = 0, rseq = 0;
  obfs::ConnPtr conn;
  testsupport::MemStreamPtr raw;
};

using testsupport::runOnLoop;

using testsupport::bytes;

TEST(ObfsKeys, MatchTheKnownVector) {
  EXPECT_EQ(obfs::publicKey(kScalarA), kPublicA);
  EXPECT_EQ(obfs::publicKey(kScalarB), kPublicB);
  // Each side uses its own scalar and the other's public key; the results must mirror each other,
  // a's write key being b's read key.
  auto a = obfs::derive(obfs::Side::A, kScalarA, kPublicB);
  auto b = obfs::derive(obfs::Side::B, kScalarB, kPublicA);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->write, kAtoB);
  EXPECT_EQ(a->read, kBtoA);
  EXPECT_EQ(b->write, kBtoA);
  EXPECT_EQ(b->read, kAtoB);
  // Random scalars come clamped.
  for (int i = 0; i < 20; ++i) {
    auto s = obfs::randScalar();
    // X25519 clamping: the low three bits of the first byte are clear, and in the last byte bit 7
    // is clear and bit 6 set.
    EXPECT_EQ(s[0] & 7, 0);
    EXPECT_EQ(s[31] & 0xc0, 0x40);
  }
}

TEST(ObfsKeys, LowOrderPointsGiveNoSharedSecret) {
  obfs::Key32 zero{};
  obfs::Key32 one{};
  one[0] = 1;
  // Both are low-order points, for which X25519 yields an all-zero result whatever the scalar, so
  // derive must return an error and no keys.
  for (const auto& point : {zero, one}) {
    auto r = obfs::derive(obfs::Side::A, kScalarA, point);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(r.error().message().rfind("obfs: bad X25519: ", 0), 0u) << r.error().message();
  }
}

TEST(ObfsConn, FramesAndNoncesMatchTheKnownVector) {
  CoverTimingScope slow(kNoCoverSoon);
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    EXPECT_FALSE((co_await peer.conn->write(bytes("hello"))).err);
    EXPECT_FALSE((co_await peer.conn->write(bytes("world"))).err);
    // A write of nothing sends nothing.
    auto empty = co_await peer.conn->write({});
    EXPECT_EQ(empty.n, 0u);
    EXPECT_FALSE(empty.err);
    // Two frames of 2 + 5 + 5 + 16 = 28 bytes each.
    std::vector<uint8_t> wire(2 * 28);
    // The ASSERT macros of GoogleTest use a plain return, which a coroutine cannot contain, hence
    // the CO_ variants in these bodies.
    CO_ASSERT_TRUE(!(co_await net::readFull(*peer.raw, wire)).err);
    auto expected = unhex(std::string(kFrameHello) + kFrameWorld);
    EXPECT_EQ(base::hexEncode(wire), base::hexEncode(expected));
    // With both expected frames read, an empty pipe shows that the empty write put no frame on the
    // wire.
    EXPECT_EQ(peer.raw->buffered(), 0u);

    // Sent as ready-made bytes, past the peer's sealer, so the reader is tested against the vector
    // and not against this file's own framing.
    co_await peer.send(unhex(kFrameFromB));
    std::vector<uint8_t> buf(64);
    auto r = co_await peer.conn->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "from b");
    peer.conn->close();
  });
}

TEST(ObfsConn, LargeWritesAreCutInto32768BytePieces) {
  CoverTimingScope slow(kNoCoverSoon);
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    std::vector<uint8_t> data(70000);
    // The pattern repeats every 251 bytes, which does not divide 32768, so pieces swapped or
    // repeated would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    auto w = co_await peer.conn->write(data);
    EXPECT_EQ(w.n, 70000u);
    std::vector<size_t> payloads, sealed;
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
      auto f = co_await peer.next();
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->type, obfs::kData);
      payloads.push_back(f->payload.size());
      sealed.push_back(f->sealedLen);
      got.insert(got.end(), f->payload.begin(), f->payload.end());
    }
    // 70000 = 2 * 32768 + 4464; each sealed length is 21 more than its payload.
    EXPECT_EQ(payloads, (std::vector<size_t>{32768, 32768, 4464}));
    EXPECT_EQ(sealed, (std::vector<size_t>{32789, 32789, 4485}));
    EXPECT_EQ(got, data);
    peer.conn->close();
  });
}

TEST(ObfsConn, ReaderSkipsCoverAndAcceptsPadding) {
  CoverTimingScope slow(kNoCoverSoon);
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    std::vector<uint8_t> wire;
    // A braced list is evaluated left to right, so the seal calls take numbers 0 to 6 in the order
    // the frames are then put on the wire.
    for (auto& f : {peer.seal(Peer::plaintext(obfs::kCover, std::string(100, '\0'))),
                    peer.seal(Peer::plaintext(obfs::kNoData, "")),
                    peer.seal(Peer::plaintext(obfs::kData, "")),
                    peer.seal(Peer::plaintext(obfs::kData, "first")),
                    peer.seal(Peer::plaintext(obfs::kData, "second", 4, 0)),
                    peer.seal(Peer::plaintext(obfs::kData, "third", 0, 7)),
                    peer.seal(Peer::plaintext(obfs::kData, "fourth", 3, 3))})
      wire.insert(wire.end(), f.begin(), f.end());
    // All seven frames go out in one write, so the reader has to find the frame boundaries itself.
    co_await peer.send(wire);
    std::vector<std::string> reads;
    std::vector<uint8_t> buf(64);
    // Seven frames give four reads: the cover frame, the no-data frame and the empty data frame
    // must be passed over, not returned as reads of zero bytes.
    for (int i = 0; i < 4; ++i) {
      auto r = co_await peer.conn->read(buf);
      CO_ASSERT_TRUE(!r.err);
      reads.emplace_back(buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"first", "second", "third", "fourth"}));
    // A small buffer takes a payload in parts.
    co_await peer.send(peer.seal(Peer::plaintext(obfs::kData, "abcdef")));
    std::vector<uint8_t> small(4);
    auto r1 = co_await peer.conn->read(small);
    auto r2 = co_await peer.conn->read(small);
    // The first read fills the buffer with "abcd" and the second overwrites its first two bytes,
    // so only r2.n bytes are compared.
    EXPECT_EQ(std::string(small.begin(), small.begin() + r2.n), "ef");
    EXPECT_EQ(r1.n + r2.n, 6u);
    // End of data between frames is a clean end.
    co_await peer.raw->closeWrite();
    auto end = co_await peer.conn->read(buf);
    EXPECT_TRUE(end.err.is(net::errEOF())) << end.err.message();
    peer.conn->close();
  });
}

TEST(ObfsConn, ReaderRejectsBadFrames) {
  CoverTimingScope slow(kNoCoverSoon);
  struct Case {
    const char* name;
    // A function and not ready bytes, because the frames must be sealed with the keys and counter
    // of the Peer made for that case.
    std::function<std::vector<uint8_t>(Peer&)> wire;
    std::string error;
  };
  auto plain = [](std::vector<uint8_t> p) { return p; };
  // The malformed cases are sealed correctly, so they pass decryption and fail on their lengths. R
  // = 2 cannot hold the 3 bytes of type and N; R = 9 has only 4 bytes after it; R = 4 leaves one
  // payload byte where N claims two.
  std::vector<Case> cases = {
      {"R = 2", [&](Peer& p) { return p.seal(plain({0, 2, 0, 0, 0})); }, "obfs: malformed stream"},
      {"R beyond the plaintext", [&](Peer& p) { return p.seal(plain({0, 9, 0, 0, 1, 'x'})); }, "obfs: malformed stream"},
      {"N beyond the record", [&](Peer& p) { return p.seal(plain({0, 4, 0, 0, 2, 'x', 'y'})); }, "obfs: malformed stream"},
      {"plaintext of one byte", [&](Peer& p) { return p.seal(plain({0})); }, "obfs: malformed stream"},
      {"type 3", [&](Peer& p) { return p.seal(Peer::plaintext(3, "x")); }, "obfs: unknown frame type 3"},
      {"type 200", [&](Peer& p) { return p.seal(Peer::plaintext(200, "")); }, "obfs: unknown frame type 200"},
      {"tampered first frame",
       [&](Peer& p) {
         auto f = p.seal(Peer::plaintext(obfs::kData, "x"));
         // Bytes 0 and 1 are the length prefix, so this flips a bit of the ciphertext and the tag
         // no longer matches.
         f[4] ^= 1;
         return f;
       },
       "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"second frame sealed with the wrong number",
       [&](Peer& p) {
         auto a = p.seal(Peer::plaintext(obfs::kCover, "pad"));
         // The valid cover frame moves the reader on to number 1. The next frame is sealed as 5,
         // and the error names the number the reader expected, not the one used.
         p.wseq = 5;
         auto b = p.seal(Peer::plaintext(obfs::kData, "x"));
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       "obfs: decrypt seq=1: chacha20poly1305: message authentication failed"},
      {"sealed part shorter than a tag", [&](Peer&) { return std::vector<uint8_t>{0, 3, 1, 2, 3}; },
       "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      // Only the two length bytes are sent: the reader must refuse before waiting for a body.
      {"L = 32801", [&](Peer&) { return std::vector<uint8_t>{0x80, 0x21}; }, "obfs: frame too big"},
      {"end inside a frame", [&](Peer&) { return std::vector<uint8_t>{0, 40, 1, 2}; }, "unexpected EOF"},
  };
  // Each case gets a fresh loop and Peer, so its numbering starts at 0 again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runOnLoop([&](net::Executor ex) -> Task<> {
      Peer peer(ex);
      co_await peer.send(c.wire(peer));
      // Two of the 40 announced bytes have been sent; without the end of data the reader would
      // wait for the others until the deadline.
      if (c.error == "unexpected EOF") co_await peer.raw->closeWrite();
      peer.conn->setReadDeadline(net::Clock::now() + 2s);  // a reader that waits fails the case
      std::vector<uint8_t> buf(64);
      auto r = co_await peer.conn->read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.message(), c.error);
      // The end of data inside a frame is the one shared "unexpected EOF" of every stream.
      if (c.error == "unexpected EOF") {
        EXPECT_TRUE(r.err.is(net::errUnexpectedEOF()));
      }
      peer.conn->close();
    });
  }
}

TEST(ObfsConn, CloseEndsReadsAndStopsCover) {
  // The first cover frame is due within 5 to 9 ms, well inside the 2 s that next() waits.
  CoverTimingScope fast({std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    auto f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, obfs::kCover);
    peer.conn->close();
    std::vector<uint8_t> buf(8);
    // A read begun after the local close must end at once with EOF and not wait for data.
    auto r = co_await peer.conn->read(buf);
    EXPECT_TRUE(r.err.is(net::errEOF())) << r.err.message();
    // The raw connection is closed: the peer reads to the end and nothing more comes.
    uint8_t sink[4096];
    net::IoResult rr;
    // Cover frames sent before the close may still be in the pipe, so they are read off until the
    // first error, which must be EOF.
    do rr = co_await peer.raw->read(sink); while (!rr.err);
    EXPECT_TRUE(rr.err.is(net::errEOF()));
    peer.conn->close();  // again: harmless
  });
}

TEST(ObfsConn, CoverFramesComeAtRandomTimesWithRandomZeroPayloads) {
  // Shortened: 40 ms plus up to 39 ms, instead of 3 s plus up to 5.999 s.
  CoverTimingScope fast({std::chrono::milliseconds(40), std::chrono::milliseconds(40)});
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    auto last = net::Clock::now();
    std::set<size_t> sizes;
    for (int i = 0; i < 12; ++i) {
      auto f = co_await peer.next();
      auto now = net::Clock::now();
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->type, obfs::kCover);
      // Both bounds are inclusive: a payload has 64 to 1463 bytes.
      EXPECT_GE(f->payload.size(), 64u);
      EXPECT_LE(f->payload.size(), 1463u);
      EXPECT_TRUE(std::all_of(f->payload.begin(), f->payload.end(), [](uint8_t b) { return b == 0; }));
      // The 5 ms below the 40 ms minimum allow for a frame noticed late, which shortens the
      // measured gap to the next.
      EXPECT_GE(now - last, 35ms) << "cover frames closer together than the minimum delay";
      last = now;
      sizes.insert(f->payload.size());
    }
    // Twelve sizes from a range of 1400 values may repeat by chance, so more than six different
    // ones are enough.
    EXPECT_GT(sizes.size(), 6u) << "cover sizes do not vary";
    peer.conn->close();
  });
}

TEST(ObfsConn, CoverFramesBetweenWritesKeepTheSequence) {
  CoverTimingScope fast({std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  runOnLoop([](net::Executor ex) -> Task<> {
    Peer peer(ex);
    auto data = std::make_shared<std::vector<uint8_t>>(4 << 20);
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<uint8_t>(i * 7);
    // The writer runs beside the reading loop. Connection and data are passed as parameters, which
    // live in the coroutine's frame; captures would die with the temporary lambda.
    asio::co_spawn(ex, [](obfs::ConnPtr c, std::shared_ptr<const std::vector<uint8_t>> data) -> Task<> {
      // 4 MiB in steps of 40000 makes 105 writes, the last of 34304 bytes. Each exceeds 32768 and
      // so needs two frames, between which a cover frame may also fall.
      for (size_t off = 0; off < data->size(); off += 40000) {
        co_await c->write({data->data() + off, std::min<size_t>(40000, data->size() - off)});
        // The pause lets the cover timer run between writes; 105 pauses of 200 microseconds span
        // many delays of 1 to 2 ms.
        co_await net::sleepFor(std::chrono::microseconds(200));
      }
    }(peer.conn, data), asio::detached);
    std::vector<uint8_t> got;
    int covers = 0;
    while (got.size() < data->size()) {
      auto f = co_await peer.next();
      CO_ASSERT_TRUE(f.has_value());  // every frame opens with the next sequence number
      if (f->type == obfs::kCover) {
        ++covers;
      } else {
        // Only data frames are collected, so the final comparison also shows that cover left the
        // byte stream intact.
        got.insert(got.end(), f->payload.begin(), f->payload.end());
      }
    }
    EXPECT_EQ(got, *data);
    EXPECT_GT(covers, 0);
    peer.conn->close();
  });
}

}  // namespace
