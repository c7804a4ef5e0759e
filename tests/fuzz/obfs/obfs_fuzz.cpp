// Feeds the obfuscated connection's frame reader through an in-memory carrier. Random bytes
// rarely pass the authentication tag, so the input is a list of records: each is either raw
// bytes put on the wire as they are, or a plaintext that is sealed with the reader's key and
// the next sequence number, so that the plaintext parser sees arbitrary content too.
//   record: op (1 byte; low bit 1 = seal), length (2 bytes, big-endian), that many bytes
#include <cstdint>
#include <vector>

#include "lib/obfs/aead.h"
#include "lib/obfs/conn.h"
#include "tests/support/mem_pipe.h"

namespace asio = net::asio;
using net::Task;

namespace {

const obfs::Key32 kToReader = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const obfs::Key32 kFromReader = {99};

std::vector<uint8_t> buildWire(const uint8_t* data, size_t size) {
  obfs::Aead sealer(kToReader);
  uint64_t seq = 0;
  std::vector<uint8_t> wire;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t op = data[i];
    size_t len = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    len = std::min(len, size - i);
    if (op & 1) {
      len = std::min(len, obfs::kMaxSealed - obfs::kTagSize);
      std::vector<uint8_t> frame(2 + len + obfs::kTagSize);
      frame[0] = static_cast<uint8_t>((len + obfs::kTagSize) >> 8);
      frame[1] = static_cast<uint8_t>(len + obfs::kTagSize);
      std::copy(data + i, data + i + len, frame.begin() + 2);
      sealer.seal(seq++, frame.data() + 2, len);
      wire.insert(wire.end(), frame.begin(), frame.end());
    } else {
      wire.insert(wire.end(), data + i, data + i + len);
    }
    i += len;
  }
  return wire;
}

Task<> feed(testsupport::MemStreamPtr raw, std::vector<uint8_t> wire) {
  co_await raw->write(wire);
  co_await raw->closeWrite();
}

Task<> drain(obfs::ConnPtr conn) {
  std::vector<uint8_t> buf(1000);
  while (!(co_await conn->read(buf)).err) {
  }
  conn->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obfs::defaultCoverTiming = obfs::CoverTiming{std::chrono::hours(1), std::chrono::milliseconds(1)};
  asio::io_context io;
  auto [carrier, raw] = testsupport::memPipe(io.get_executor());
  auto conn = obfs::Conn::create(io.get_executor(), carrier, obfs::SessionKeys{kFromReader, kToReader});
  asio::co_spawn(io, feed(raw, buildWire(data, size)), asio::detached);
  asio::co_spawn(io, drain(conn), asio::detached);
  io.run();
  return 0;
}
