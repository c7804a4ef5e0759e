// The connection's byte-level behaviour with fixed secrets, against the test peer over loopback
// TCP: chunk sizes and masks, nonce counters, end chunks, malformed input, closing.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/base/format.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/vmess/conn.h"
#include "tests/lib/vmess/peer.h"
#include "tests/support/bytes.h"
#include "tests/support/coro.h"

#if defined(__GNUC__) && !defined(__clang__)
#endif

namespace {

using namespace std::chrono_literals;
using net::Task;
using vmess::Key16;

constexpr uint8_t kRespV = 0x5a;

// Consecutive byte values from start: fixedKey(0x10) is 0x10 to 0x1f. The key, IV and UUID used
// here start at 0x00, 0x10 and 0xa0, so they share no byte value and a swapped secret shows.
Key16 fixedKey(uint8_t start) {
  Key16 k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

using testsupport::bytes;

// A connection with fixed secrets whose header the peer has already opened.
struct Rig {
  std::shared_ptr<vmess::conn> client;
  std::shared_ptr<net::TcpStream> server;
  std::unique_ptr<vmesstest::peer> peer;
  vmesstest::request req;

  // Takes the vector by reference, so a spawned send needs the caller's vector to stay alive until
  // the write has finished.
  Task<base::Error> send(const std::vector<uint8_t>& bytes) {
    co_return (co_await server->write(bytes)).err;
  }
  Task<std::vector<uint8_t>> readRaw(size_t n) {
    std::vector<uint8_t> b(n);
    auto r = co_await net::readFull(*server, b);
    EXPECT_FALSE(r.err) << r.err.message();
    co_return b;
  }
};

// Sets up both ends of one loopback connection. The secrets go in before the header is sent, and
// the peer object gets the same ones. Reading the request off the server socket leaves the first
// chunk as the next thing there.
Task<Rig> makeRig(uint8_t sec, bool aead = true) {
  auto ex = co_await net::asio::this_coro::executor;
  auto acc = net::listenTcp(ex, "127.0.0.1:0");
  auto dial = co_await net::dialTcp("127.0.0.1:" + std::to_string(acc->local_endpoint().port()));
  auto [ec, sock] = co_await acc->async_accept(net::useTuple);
  Rig r;
  r.server = std::make_shared<net::TcpStream>(std::move(sock));
  Key16 uuid = fixedKey(0xa0);
  r.client = std::make_shared<vmess::conn>(*dial, sec, aead, uuid, *vmess::parseAddr("1.2.3.4:80"));
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(r.client->setSecrets(fixedKey(0x00), fixedKey(0x10), kRespV));
  std::vector<uint8_t> padding(5, 0x77);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_FALSE(co_await r.client->sendHeader(now, padding));
  auto req = co_await vmesstest::readRequest(*r.server, uuid, aead);
  EXPECT_TRUE(req.ok()) << req.error().message();
  if (req.ok()) r.req = *req;
  r.peer = std::make_unique<vmesstest::peer>(sec, aead, fixedKey(0x00), fixedKey(0x10), kRespV);
  co_return r;
}

// A coroutine lambda reaches its captures through the closure object. f is a parameter here and so
// outlives the runBlocking call, which keeps the captures valid while the coroutine is suspended.
template <class F>
void onLoop(F f) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), f());
}

TEST(Conn, HeaderCarriesTheSecretsAndTarget) {
  for (bool aead : {true, false}) {
    onLoop([aead]() -> Task<> {
      auto r = co_await makeRig(vmess::kSecAES128GCM, aead);
      EXPECT_EQ(r.req.version, 1);
      EXPECT_EQ(r.req.reqKey, fixedKey(0x00));
      EXPECT_EQ(r.req.reqIV, fixedKey(0x10));
      EXPECT_EQ(r.req.respV, kRespV);
      EXPECT_EQ(r.req.opt, 0x05);
      EXPECT_EQ(r.req.sec, vmess::kSecAES128GCM);
      EXPECT_EQ(r.req.padLen, 5);
      EXPECT_EQ(r.req.cmd, 1);
      EXPECT_EQ(r.req.target.atyp, 1);
      EXPECT_EQ(base::hexEncode(r.req.target.addr), "01020304");
      EXPECT_EQ(r.req.target.port, 80);
      // Padding is part of the plain header: 49 bytes for this IPv4 target plus the 5 from makeRig
      // make 54.
      EXPECT_EQ(r.req.plainSize, 49u + 5);
    });
  }
}

// A chunk carries up to 8192 bytes of payload, so 20000 splits into 8192, 8192 and 3616. The AEAD
// ciphers add a 16-byte tag that the size field counts, giving 8208, 8208 and 3632.
TEST(Conn, Write20000BytesMakesThreeMaskedChunks) {
  struct Case {
    uint8_t sec;
    size_t sizes[3];
  } cases[] = {{vmess::kSecAES128GCM, {8208, 8208, 3632}},
               {vmess::kSecChaCha20Poly1305, {8208, 8208, 3632}},
               {vmess::kSecNone, {8192, 8192, 3616}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.sec));
    onLoop([&c]() -> Task<> {
      auto r = co_await makeRig(c.sec);
      std::vector<uint8_t> data(20000);
      // 31 is odd, so each run of 256 bytes holds 256 different values, and a body shifted by a
      // few bytes does not compare equal.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
      auto w = co_await r.client->write(data);
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, 20000u);

      // Masks straight from OpenSSL's SHAKE128 of the request IV; nonces built here.
      Key16 reqIV = fixedKey(0x10), reqKey = fixedKey(0x00);
      // Each size field uses up two mask bytes, and one stream runs on through all chunks, so
      // three chunks need six.
      auto masks = vmesstest::shake128OneShot(reqIV, 6);
      std::unique_ptr<vmess::aeadCipher> open;
      if (c.sec == vmess::kSecAES128GCM)
        open = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::AES128GCM, reqKey));
      if (c.sec == vmess::kSecChaCha20Poly1305)
        open = std::move(*vmess::aeadCipher::make(vmess::aeadCipher::Kind::ChaCha20Poly1305, vmess::chachaKeyDerive(reqKey)));
      size_t offset = 0;
      for (int i = 0; i < 3; ++i) {
        auto field = co_await r.readRaw(2);
        // Unmasks each byte, then joins them high byte first: a size of 8208 is 0x2010, so the
        // bytes come out as 0x20 and 0x10.
        uint16_t size = static_cast<uint16_t>((field[0] ^ masks[2 * i]) << 8 | (field[1] ^ masks[2 * i + 1]));
        EXPECT_EQ(size, c.sizes[i]) << "chunk " << i;
        auto body = co_await r.readRaw(size);
        std::vector<uint8_t> plain(open ? size - 16 : size);
        if (open) {
          // The nonce is a two-byte big-endian chunk number followed by bytes 2 to 11 of the IV.
          // Chunk 2 gets 00 02 12 13 and so on up to 1b. Setting the low counter byte is enough
          // for three chunks.
          vmess::Nonce12 nonce{0, static_cast<uint8_t>(i)};
          std::memcpy(nonce.data() + 2, reqIV.data() + 2, 10);
          EXPECT_TRUE(open->open(nonce, body, plain.data())) << "chunk " << i;
        } else {
          plain = body;
        }
        EXPECT_EQ(0, std::memcmp(plain.data(), data.data() + offset, plain.size())) << "chunk " << i;
        offset += plain.size();
      }
      EXPECT_EQ(offset, data.size());
      // Nothing else was sent.
      r.server->setReadDeadline(net::Clock::now() + 50ms);
      std::vector<uint8_t> extra(1);
      EXPECT_TRUE((co_await r.server->read(extra)).err.is(net::errTimeout()));
      EXPECT_EQ((co_await r.client->write({})).n, 0u);
      EXPECT_TRUE((co_await r.server->read(extra)).err.is(net::errTimeout())) << "an empty write sends nothing";
    });
  }
}

TEST(Conn, ChunkCountersWrapAfter65535InBothDirections) {
  onLoop([]() -> Task<> {
    auto r = co_await makeRig(vmess::kSecAES128GCM);
    // The two-byte counter runs from 0 to 65535, so chunk 65536, the last of these 65,537, is the
    // first to use counter 0 again.
    const size_t count = 65537;
    // Request side: one chunk per one-byte write, opened by the peer with its own counter.
    auto ex = co_await net::asio::this_coro::executor;
    auto peerDone = net::Event::create(ex);
    size_t opened = 0;
    // The peer must read while the client writes. Each chunk is 2 + 1 + 16 = 19 bytes on the wire,
    // about 1.2 MB in total, which could fill the socket buffers and block the writer if nobody
    // drained them.
    net::asio::co_spawn(ex, [&]() -> Task<> {
      for (size_t i = 0; i < count; ++i) {
        auto c = co_await r.peer->readChunk(*r.server);
        // Stops at the first bad chunk, so opened tells how far the stream stayed in step.
        if (!c.ok() || c->payload.size() != 1 || c->payload[0] != static_cast<uint8_t>(i)) break;
        ++opened;
      }
      peerDone->fire();
    }, net::asio::detached);
    for (size_t i = 0; i < count; ++i) {
      uint8_t b = static_cast<uint8_t>(i);
      auto w = co_await r.client->write({&b, 1});
      if (w.err) break;
    }
    co_await peerDone->wait();
    EXPECT_EQ(opened, count);

    // Response side: 65,537 one-byte chunks in one piece.
    std::vector<uint8_t> wire = r.peer->responseHeader();
    for (size_t i = 0; i < count; ++i) {
      uint8_t b = static_cast<uint8_t>(i * 3);
      auto c = r.peer->responseChunk({&b, 1});
      wire.insert(wire.end(), c.begin(), c.end());
    }
    // Spawned instead of awaited, so that the read loop below can drain the socket while the write
    // is under way. wire has to stay in scope, because send holds a reference to it.
    net::asio::co_spawn(ex, r.send(wire), net::asio::detached);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    // An absolute time set once, so the 20 s cover the whole loop and not each read.
    r.client->setReadDeadline(net::Clock::now() + 20s);
    while (got.size() < count) {
      auto rd = co_await r.client->read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(rd.n));
      if (rd.err) {
        ADD_FAILURE() << "read failed after " << got.size() << " bytes: " << rd.err.message();
        break;
      }
    }
    bool same = got.size() == count;
    for (size_t i = 0; same && i < count; ++i) same = got[i] == static_cast<uint8_t>(i * 3);
    EXPECT_TRUE(same);
  });
}

TEST(Conn, EndChunkEndsTheStream) {
  for (uint8_t sec : {vmess::kSecAES128GCM, vmess::kSecChaCha20Poly1305, vmess::kSecNone}) {
    SCOPED_TRACE(int(sec));
    onLoop([sec]() -> Task<> {
      auto r = co_await makeRig(sec);
      auto wire = r.peer->responseHeader();
      auto hello = r.peer->responseChunk(bytes("hello"));
      auto end = r.peer->responseEnd();
      // An end chunk has an empty payload: the two-byte size field alone, or with a cipher the
      // field plus a 16-byte tag.
      EXPECT_EQ(end.size(), sec == vmess::kSecNone ? 2u : 18u);
      wire.insert(wire.end(), hello.begin(), hello.end());
      wire.insert(wire.end(), end.begin(), end.end());
      EXPECT_FALSE(co_await r.send(wire));
      std::vector<uint8_t> buf(64);
      auto first = co_await r.client->read(buf);
      EXPECT_FALSE(first.err);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(first.n)), "hello");
      EXPECT_TRUE((co_await r.client->read(buf)).err.is(net::errEOF()));
      EXPECT_TRUE((co_await r.client->read(buf)).err.is(net::errEOF())) << "the end stays the end";
    });
  }
}

// With a cipher the size field may run from 16, the bare tag of an end chunk, to 8208; without one
// it may go up to 8192. The sizes 8209, 15 and 8193 lie one step outside.
TEST(Conn, MalformedChunksFailTheRead) {
  struct Case {
    const char* name;
    uint8_t sec;
    int kind;  // 0: size field only, 1: tampered chunk
    uint16_t size;
    const char* want;
  } cases[] = {
      {"oversized with a cipher", vmess::kSecAES128GCM, 0, 8209, "vmess: oversized chunk 8209"},
      {"undersized with a cipher", vmess::kSecChaCha20Poly1305, 0, 15, "vmess: bad chunk size 15"},
      {"undersized, zero", vmess::kSecAES128GCM, 0, 1, "vmess: bad chunk size 1"},
      {"oversized without a cipher", vmess::kSecNone, 0, 8193, "vmess: oversized chunk 8193"},
      {"altered chunk", vmess::kSecAES128GCM, 1, 0, "vmess: chunk decrypt: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&c]() -> Task<> {
      auto r = co_await makeRig(c.sec);
      auto wire = r.peer->responseHeader();
      // A full-size chunk first: the limits are inclusive.
      std::vector<uint8_t> full(8192, 0x61);
      auto ok = r.peer->responseChunk(full);
      wire.insert(wire.end(), ok.begin(), ok.end());
      std::vector<uint8_t> bad;
      if (c.kind == 0) {
        // No body follows, so the read has to fail on the size alone; one that waited for the body
        // would hit the deadline and give another message.
        bad = r.peer->responseSizeField(c.size);
      } else {
        // Built after the full chunk, because the peer's masks and nonce counter move on with each
        // chunk and must be used in sending order.
        bad = r.peer->responseChunk(bytes("abc"));
        // Bytes 0 and 1 are the size field and 2 to 4 the encrypted "abc", so this flips a bit of
        // the "c". The size stays right and the tag check fails.
        bad[4] ^= 0x01;
      }
      wire.insert(wire.end(), bad.begin(), bad.end());
      EXPECT_FALSE(co_await r.send(wire));
      r.client->setReadDeadline(net::Clock::now() + 5s);
      std::vector<uint8_t> buf(10000);
      auto first = co_await r.client->read(buf);
      EXPECT_EQ(first.n, 8192u);
      EXPECT_FALSE(first.err);
      auto second = co_await r.client->read(buf);
      EXPECT_EQ(second.n, 0u);
      EXPECT_EQ(second.err.message(), c.want);
      EXPECT_EQ((co_await r.client->read(buf)).err.message(), c.want) << "the stream stays failed";
    });
  }
}

// The first plain byte must equal kRespV; the cases flip its lowest and its highest bit, giving
// 0x5b and 0xda. A nonzero third byte is a command and is refused.
TEST(Conn, ResponseHeaderFaults) {
  struct Case {
    const char* name;
    bool aead;
    std::vector<uint8_t> plain;  // empty: garbage instead of a header
    const char* want;
  } cases[] = {
      {"wrong auth byte, AEAD", true, {kRespV ^ 1, 0, 0, 0}, "vmess: unexpected response header"},
      {"wrong auth byte, legacy", false, {kRespV ^ 0x80, 0, 0, 0}, "vmess: unexpected response header"},
      {"command, AEAD", true, {kRespV, 0, 1, 4}, "vmess: dynamic port not supported"},
      {"command, legacy", false, {kRespV, 0, 2, 0}, "vmess: dynamic port not supported"},
      {"short, AEAD", true, {kRespV, 0, 0}, "vmess: short response header"},
      {"garbage, AEAD", true, {}, "vmess: read response header: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&c]() -> Task<> {
      auto r = co_await makeRig(vmess::kSecAES128GCM, c.aead);
      std::vector<uint8_t> wire = c.plain.empty() ? std::vector<uint8_t>(64, 0x42) : r.peer->sealResponseHeader(c.plain);
      EXPECT_FALSE(co_await r.send(wire));
      std::vector<uint8_t> buf(64);
      auto first = co_await r.client->read(buf);
      EXPECT_EQ(first.err.message(), c.want);
      EXPECT_EQ((co_await r.client->read(buf)).err.message(), c.want) << "the header is tried again";
    });
  }
  // Bytes after the first four, and byte 1 and 3, are ignored.
  onLoop([]() -> Task<> {
    auto r = co_await makeRig(vmess::kSecNone, true);
    // The third byte is zero, so there is no command to refuse. The other odd values and the three
    // surplus bytes have to pass without shifting the chunk behind them.
    std::vector<uint8_t> plain{kRespV, 0x99, 0, 0x77, 1, 2, 3};
    auto wire = r.peer->sealResponseHeader(plain);
    auto data = r.peer->responseChunk(bytes("data"));
    wire.insert(wire.end(), data.begin(), data.end());
    EXPECT_FALSE(co_await r.send(wire));
    std::vector<uint8_t> buf(64);
    auto rd = co_await r.client->read(buf);
    EXPECT_FALSE(rd.err) << rd.err.message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(rd.n)), "data");
  });
}

// Losing the connection at a chunk border, or before a single header byte has come, reads as
// errEOF. A cut in the middle must give errUnexpectedEOF, so that a caller can tell a truncated
// stream from a finished one.
TEST(Conn, TruncationIsAnErrorButACloseBetweenChunksIsTheEnd) {
  struct Case {
    const char* name;
    int cut;  // bytes of the second part to send before closing
    bool viaChunk;
    bool unexpected;
  } cases[] = {{"close between chunks", 0, true, false},
               {"close inside a chunk", 10, true, true},
               {"close inside the size field", 1, true, true},
               {"close before the header", 0, false, false},
               {"close inside the header", 10, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&c]() -> Task<> {
      auto r = co_await makeRig(vmess::kSecAES128GCM);
      auto header = r.peer->responseHeader();
      auto chunk1 = r.peer->responseChunk(bytes("first"));
      // On the wire this is 2 + 12 + 16 = 30 bytes. A cut of 10 leaves the size field and 8 body
      // bytes, a cut of 1 leaves half the size field.
      auto chunk2 = r.peer->responseChunk(bytes("second chunk"));
      std::vector<uint8_t> wire;
      if (c.viaChunk) {
        wire = header;
        wire.insert(wire.end(), chunk1.begin(), chunk1.end());
        wire.insert(wire.end(), chunk2.begin(), chunk2.begin() + c.cut);
      } else {
        wire.assign(header.begin(), header.begin() + c.cut);
      }
      EXPECT_FALSE(co_await r.send(wire));
      // makeRig has read the whole request, so no unread bytes are left on this socket and the
      // close reaches the client as an orderly end rather than a reset.
      r.server->close();
      std::vector<uint8_t> buf(64);
      if (c.viaChunk) {
        auto first = co_await r.client->read(buf);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(first.n)), "first");
      }
      auto end = co_await r.client->read(buf);
      EXPECT_EQ(end.n, 0u);
      if (c.unexpected) {
        EXPECT_TRUE(end.err.is(net::errUnexpectedEOF())) << end.err.message();
      } else {
        EXPECT_TRUE(end.err.is(net::errEOF())) << end.err.message();
      }
    });
  }
}

TEST(Conn, ReadDeadlineInsideAChunkKeepsTheStreamInStep) {
  onLoop([]() -> Task<> {
    auto r = co_await makeRig(vmess::kSecChaCha20Poly1305);
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    auto header = r.peer->responseHeader();
    auto chunk = r.peer->responseChunk(payload);
    auto next = r.peer->responseChunk(bytes("next"));
    std::vector<uint8_t> wire = header;
    // The first 100 of 1018 bytes: the size field and 98 bytes of the body.
    wire.insert(wire.end(), chunk.begin(), chunk.begin() + 100);
    EXPECT_FALSE(co_await r.send(wire));
    std::vector<uint8_t> buf(2000);
    r.client->setReadDeadline(net::Clock::now() + 100ms);
    // After this timeout the connection must hold on to the decoded size and the partial body.
    // Taking a fresh size field from the middle of the body would break everything after it.
    EXPECT_TRUE((co_await r.client->read(buf)).err.is(net::errTimeout()));
    std::vector<uint8_t> rest(chunk.begin() + 100, chunk.end());
    rest.insert(rest.end(), next.begin(), next.end());
    EXPECT_FALSE(co_await r.send(rest));
    r.client->setReadDeadline(std::nullopt);
    std::vector<uint8_t> got;
    // 1000 payload bytes plus the 4 of "next". A read error leaves the loop early, and the
    // comparison below then fails on length.
    while (got.size() < 1004) {
      auto rd = co_await r.client->read(buf);
      if (rd.err) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(rd.n));
    }
    std::vector<uint8_t> want = payload;
    want.insert(want.end(), {'n', 'e', 'x', 't'});
    EXPECT_EQ(got, want);
  });
}

// Whichever of close() and closeWrite() comes first sends the end chunk, and later calls to either
// must add nothing.
TEST(Conn, CloseSendsExactlyOneEndChunk) {
  for (uint8_t sec : {vmess::kSecAES128GCM, vmess::kSecNone}) {
    for (bool viaCloseWrite : {false, true}) {
      SCOPED_TRACE(std::to_string(sec) + (viaCloseWrite ? " closeWrite, then close" : " close twice"));
      onLoop([sec, viaCloseWrite]() -> Task<> {
        auto r = co_await makeRig(sec);
        EXPECT_FALSE((co_await r.client->write(bytes("x"))).err);
        if (viaCloseWrite) {
          EXPECT_FALSE(co_await r.client->closeWrite());
          EXPECT_FALSE(co_await r.client->closeWrite());
          // Reading goes on after the end chunk.
          auto wire = r.peer->responseHeader();
          auto reply = r.peer->responseChunk(bytes("reply"));
          wire.insert(wire.end(), reply.begin(), reply.end());
          EXPECT_FALSE(co_await r.send(wire));
          std::vector<uint8_t> buf(16);
          auto rd = co_await r.client->read(buf);
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(rd.n)), "reply");
        }
        r.client->close();
        r.client->close();
        // The chunks are read after the client has closed, so this also shows that closing does
        // not drop data already written.
        auto data = co_await r.peer->readChunk(*r.server);
        CO_ASSERT_TRUE(data.ok());
        EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "x");
        auto end = co_await r.peer->readChunk(*r.server);
        CO_ASSERT_TRUE(end.ok());
        EXPECT_TRUE(end->end);
        EXPECT_EQ(end->size, sec == vmess::kSecNone ? 0 : 16);
        std::vector<uint8_t> more(1);
        EXPECT_TRUE((co_await r.server->read(more)).err.is(net::errEOF())) << "nothing after the end chunk";
      });
    }
  }
}

}  // namespace
