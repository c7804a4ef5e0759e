// Feeds arbitrary packets to the TUN bridge's stack, the way the device loop does: the input is
// a run of packets, each behind a 2-byte big-endian length. Captured connections and DNS flows
// are read, answered and closed by small handlers, and what the stack sends is taken off its
// queue, so the whole input path and the replies run. Each input runs twice: as from a device
// without offloads, and as from one with offloads, where the length's two top bits say whether
// the device left the checksum partial or vouches for it, and a partial one's start and offset
// are the two bytes after the length.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib/tunstack/stack.h"
#include "lib/tunstack/tcp_conn.h"
#include "lib/tunstack/udp_flow.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

Task<> echoTcp(std::shared_ptr<tunstack::TcpConn> conn) {
  std::vector<uint8_t> buf(2048);
  conn->settle();
  for (int i = 0; i < 4; i++) {
    auto r = co_await conn->read(buf);
    if (r.err) break;
    if ((co_await conn->write({buf.data(), r.n})).err) break;
  }
  co_await conn->closeWrite();
  conn->close();
}

Task<> answerDns(std::shared_ptr<tunstack::UdpFlow> flow) {
  auto q = co_await flow->read(0s);
  if (q) (void)flow->write(*q);
  flow->close();
}

Task<> drain(std::shared_ptr<tunstack::Stack> stack) {
  while (co_await stack->nextOutbound()) {
  }
}

void run(const uint8_t* data, size_t size, bool offloads) {
  net::asio::io_context ctx;
  auto ex = ctx.get_executor();
  tunstack::StackHandlers handlers;
  handlers.onTcp = [ex](std::shared_ptr<tunstack::TcpConn> c) { net::asio::co_spawn(ex, echoTcp(std::move(c)), net::asio::detached); };
  handlers.onDns = [ex](std::shared_ptr<tunstack::UdpFlow> f) { net::asio::co_spawn(ex, answerDns(std::move(f)), net::asio::detached); };
  tunstack::StackLimits limits;
  limits.attemptsInFlight = 8;
  auto stack = tunstack::Stack::create(ex, handlers, limits, offloads);
  if (!stack.ok()) __builtin_trap();
  net::asio::co_spawn(ex, drain(*stack), net::asio::detached);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (!offloads) {
      if (len > size - at) len = size - at;
      (*stack)->input({data + at, len});
    } else {
      net::PacketOffload offload;
      offload.checksumPartial = (len & 0x8000) != 0;
      offload.checksumValid = (len & 0x4000) != 0;
      len &= 0x3fff;
      if (offload.checksumPartial && at + 2 <= size) {
        offload.checksumStart = data[at];
        offload.checksumOffset = data[at + 1];
        at += 2;
      }
      if (len > size - at) len = size - at;
      auto buf = (*stack)->inputBuffer();
      if (buf.room().size() < len) __builtin_trap();
      std::copy(data + at, data + at + len, buf.room().begin());
      (*stack)->input(std::move(buf), len, offload);
    }
    at += len;
    ctx.poll();
  }
  (*stack)->close();
  ctx.poll();
  stack->reset();
  ctx.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size, false);
  run(data, size, true);
  return 0;
}
