// Feeds arbitrary bytes to a listener session's frame reader through an in-memory carrier,
// with a handler that reads, writes and closes the streams the input opens, and one stream of
// our own whose writer may wait for credit that the input may or may not grant (when the last
// input byte is 0xff).
#include <cstdint>
#include <vector>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "tests/support/mem_pipe.h"

namespace asio = net::asio;
using net::Task;

namespace {

Task<> handle(mux::StreamPtr st) {
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await st->read(buf);
    if (r.err) break;
    if ((co_await st->write({buf.data(), r.n})).err) break;
  }
  co_await st->closeWrite();
  st->close();
}

Task<> feed(testsupport::MemStreamPtr raw, const uint8_t* data, size_t size) {
  co_await raw->write({data, size});
  co_await raw->closeWrite();
  // Take whatever the session sends until it closes the carrier.
  static std::vector<uint8_t> sink(65536);
  while (!(co_await raw->read(sink)).err) {
  }
}

// With `beyondCredit`, more than the initial credit, so the writer waits for window updates
// from the input (costly per run, so the input chooses).
Task<> ownStream(std::shared_ptr<mux::Session> sess, bool beyondCredit) {
  auto st = co_await sess->Open("fuzz:1");
  if (!st) co_return;
  static const std::vector<uint8_t> big((1 << 20) + 40000, 0x5a);
  co_await (*st)->write({big.data(), beyondCredit ? big.size() : 40000});
  (*st)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mux::defaultPingInterval = std::chrono::hours(1);
  asio::io_context io;
  auto [carrier, raw] = testsupport::memPipe(io.get_executor(), 65536);
  auto sess = mux::NewSession(io.get_executor(), carrier, handle);
  asio::co_spawn(io, ownStream(sess, size > 0 && data[size - 1] == 0xff), asio::detached);
  asio::co_spawn(io, feed(raw, data, size), asio::detached);
  io.run();
  return 0;
}
