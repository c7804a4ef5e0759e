// Fuzzes the VMess response reader (response header and chunk stream) fed by a fake server.
//
// Input byte 0 picks the security (bits 0-1), the header form (bit 2), raw or structured mode
// (bit 3) and the fake server's read piece size (bits 4-7). In raw mode the rest of the input is
// the server's byte stream as it is. In structured mode a real response header is sent and the
// rest is a small program of chunk operations, so the fuzzer reaches deep into the chunk stream:
// valid chunks, size fields with any value, verbatim bytes and end chunks. Whatever bytes the
// reader hands out must be the payloads of the valid chunks sent before the first fault.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>

#include "lib/vmess/conn.h"
#include "tests/lib/vmess/peer.h"

namespace {

class fakeServer final : public net::Stream {
 public:
  fakeServer(std::vector<uint8_t> bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  net::Task<net::IoResult> read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) co_return net::IoResult{0, net::errEOF()};
    size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return net::IoResult{n, {}};
  }
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override { co_return net::IoResult{buf.size(), {}}; }
  net::Task<base::Error> closeWrite() override { co_return base::Error{}; }
  void close() override {}
  void setReadDeadline(std::optional<net::TimePoint>) override {}
  void setWriteDeadline(std::optional<net::TimePoint>) override {}

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t piece_;
};

vmess::Key16 key(uint8_t start) {
  vmess::Key16 k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

struct input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t secs[4] = {vmess::kSecAES128GCM, vmess::kSecChaCha20Poly1305, vmess::kSecNone, vmess::kSecAES128GCM};
  const uint8_t sec = secs[mode & 3];
  const bool aead = mode & 4;
  const bool structured = mode & 8;
  const size_t piece = (mode >> 4) == 0 ? 100000 : (mode >> 4) * 37;
  input in{data + 1, size - 1};
  const uint8_t respV = 0x5a;

  std::vector<uint8_t> wire, expected;
  bool clean = true;      // only valid chunks so far
  bool ended = false;     // a valid end chunk closes the clean part
  if (!structured) {
    wire.assign(in.p, in.p + in.n);
    clean = false;
  } else {
    vmesstest::peer peer(sec, aead, key(0), key(16), respV);
    wire = peer.responseHeader();
    while (!in.empty() && wire.size() < (1u << 20)) {
      uint8_t op = in.byte();
      switch (op & 3) {
        case 0: {  // a valid chunk of up to 8192 bytes
          size_t len = in.u16() % (vmess::kMaxChunkPayload + 1);
          if (len == 0) len = 1;
          std::vector<uint8_t> payload(len);
          for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(op + i);
          auto c = peer.responseChunk(payload);
          wire.insert(wire.end(), c.begin(), c.end());
          if (clean && !ended) expected.insert(expected.end(), payload.begin(), payload.end());
          break;
        }
        case 1: {  // a size field with any value
          auto f = peer.responseSizeField(in.u16());
          wire.insert(wire.end(), f.begin(), f.end());
          clean = false;
          break;
        }
        case 2: {  // the end chunk
          auto e = peer.responseEnd();
          wire.insert(wire.end(), e.begin(), e.end());
          if (clean) ended = true;
          break;
        }
        default: {  // verbatim bytes
          size_t len = in.byte() % 64;
          for (size_t i = 0; i < len; ++i) wire.push_back(in.byte());
          if (len > 0) clean = false;
          break;
        }
      }
    }
  }

  boost::asio::io_context io;
  auto stream = std::make_shared<fakeServer>(std::move(wire), piece);
  auto c = std::make_shared<vmess::conn>(stream, sec, aead, key(0xa0), *vmess::parseAddr("1.2.3.4:80"));
  if (c->setSecrets(key(0), key(16), respV)) return 0;
  std::vector<uint8_t> out;
  base::Error last;
  boost::asio::co_spawn(io, [&]() -> net::Task<> {
    std::vector<uint8_t> buf(20000);
    size_t sizes[] = {1, 7, 4096, 8192, 20000, 100};
    for (int i = 0; i < 100000; ++i) {
      size_t want = sizes[i % 6];
      auto r = co_await c->read({buf.data(), want});
      check(r.n <= want, "read returned more than asked");
      check(r.n > 0 || r.err, "read returned nothing without an error");
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
      if (r.err) {
        check(r.n == 0, "data together with an error");
        last = r.err;
        break;
      }
    }
  }, boost::asio::detached);
  io.run();
  c->close();

  if (structured) {
    // The header is valid, so the valid chunks before the first fault must all come out first.
    size_t common = std::min(out.size(), expected.size());
    check(std::memcmp(out.data(), expected.data(), common) == 0, "bytes differ from what was sent");
    if (clean || ended) {
      check(out == expected, "a clean stream was not delivered whole");
      if (ended) check(last.is(net::errEOF()), "the end chunk did not end the stream");
    }
    if (sec != vmess::kSecNone) check(out.size() <= expected.size(), "unauthenticated bytes were delivered");
  }
  return 0;
}
