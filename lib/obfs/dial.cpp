#include "lib/obfs/dial.h"

#include "lib/net/tcp.h"

namespace obfs {

using net::Task;
using base::Result;

namespace {

Task<Result<ConnPtr>> handshake(net::StreamPtr raw, Side side) {
  auto ex = co_await net::asio::this_coro::executor;
  Key32 scalar = randScalar();
  Key32 ours = publicKey(scalar);
  Key32 theirs{};
  // The orders are opposite: B sends nothing until A's full 32 bytes have arrived.
  if (side == Side::A) {
    auto w = co_await raw->write(ours);
    if (w.err) co_return w.err;
    auto r = co_await net::readFull(*raw, theirs);
    if (r.err) co_return r.err;
  } else {
    auto r = co_await net::readFull(*raw, theirs);
    if (r.err) co_return r.err;
    auto w = co_await raw->write(ours);
    if (w.err) co_return w.err;
  }
  auto keys = derive(side, scalar, theirs);
  if (!keys) co_return keys.error();
  co_return Conn::create(ex, std::move(raw), *keys);
}

Task<Result<ConnPtr>> withDeadline(net::StreamPtr raw, Side side, net::Clock::duration timeout) {
  // One fixed point in time covers both the write and the read of the handshake.
  raw->setDeadline(net::Clock::now() + timeout);
  // Passes a copy of the pointer, as `raw` is still needed to lift the deadline and to close.
  auto conn = co_await handshake(raw, side);
  // Left in place, the deadline would later cut off the finished connection's own traffic.
  raw->setDeadline(std::nullopt);
  if (!conn) {
    raw->close();
    co_return conn.error();
  }
  co_return conn;
}

}  // namespace

Task<Result<ConnPtr>> clientHandshake(net::StreamPtr raw) { return handshake(std::move(raw), Side::A); }
Task<Result<ConnPtr>> serverHandshake(net::StreamPtr raw) { return handshake(std::move(raw), Side::B); }

Task<Result<ConnPtr>> DialWithLocal(std::string addr, std::optional<net::BindTarget> local,
                                    net::Clock::duration timeout) {
  // The connect and the handshake each get the full timeout, so 10 s here can mean almost 20 s in
  // all.
  net::DialOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  opts.bind = std::move(local);
  auto tcp = co_await net::dialTcp(addr, opts);
  if (!tcp) co_return tcp.error();
  co_return co_await withDeadline(*tcp, Side::A, timeout);
}

Task<Result<ConnPtr>> Accept(net::StreamPtr raw, net::Clock::duration timeout) {
  return withDeadline(std::move(raw), Side::B, timeout);
}

}  // namespace obfs
