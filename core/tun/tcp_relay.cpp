#include "core/tun/tcp_relay.h"

#include <memory>
#include <span>

#include "core/tun/socks_handshake.h"
#include "lib/net/event.h"
#include "lib/net/tcp.h"

namespace core {

namespace {

// A copy buffer sized by what the connection carries: it starts at 4 KiB, doubles while reads
// fill it (a bulk transfer soon copies 64 KiB at a time), and falls back when they come small
// again. A desktop keeps thousands of captured connections open and idle; each then holds a few
// KiB instead of its peak.
class CopyBuffer {
 public:
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  // After a read of `n` bytes into span().
  void used(size_t n) {
    if (n == size_ && size_ < kMax) resize(size_ * 2);
    else if (n < size_ / 8 && size_ > kMin) resize(kMin);
  }

 private:
  static constexpr size_t kMin = 4 * 1024, kMax = 64 * 1024;
  void resize(size_t size) {
    data_.reset(new uint8_t[size]);
    size_ = size;
  }
  size_t size_ = kMin;
  std::unique_ptr<uint8_t[]> data_{new uint8_t[kMin]};
};

// Ends of the two pumps of one relay.
struct PumpsDone {
  int ended = 0;
  net::EventPtr first;
  net::EventPtr both;
  void pumpEnded() {
    if (++ended == 1) first->fire();
    if (ended == 2) both->fire();
  }
};

// Application to SOCKS; then the SOCKS side learns that no more data comes.
net::Task<> pumpToSocks(std::shared_ptr<tunstack::TcpConn> conn, net::StreamPtr socks, std::shared_ptr<PumpsDone> done) {
  CopyBuffer buf;
  for (;;) {
    auto r = co_await conn->read(buf.span());
    if (r.err || r.n == 0) break;
    auto w = co_await socks->write({buf.span().data(), r.n});
    if (w.err) break;
    buf.used(r.n);
  }
  co_await socks->closeWrite();
  done->pumpEnded();
}

// SOCKS to application; then the application gets its FIN.
net::Task<> pumpToApp(net::StreamPtr socks, std::shared_ptr<tunstack::TcpConn> conn, std::shared_ptr<PumpsDone> done) {
  CopyBuffer buf;
  for (;;) {
    auto r = co_await socks->read(buf.span());
    if (r.err || r.n == 0) break;
    auto w = co_await conn->write({buf.span().data(), r.n});
    if (w.err) break;
    buf.used(r.n);
  }
  co_await conn->closeWrite();
  done->pumpEnded();
}

}  // namespace

net::Task<base::Error> relayCaptured(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                                     std::shared_ptr<OpenRelays> open) {
  net::DialOptions dial;
  dial.timeout = opts.dialTimeout;
  auto dialed = co_await net::dialTcp(opts.socksAddr, dial);
  if (!dialed) {
    conn->close();
    co_return dialed.error();
  }
  net::StreamPtr socks = *dialed;
  if (open->stopping) {
    socks->close();
    conn->close();
    co_return base::Error();
  }
  open->upstreams.insert(socks);

  auto err = co_await socksHandshake(*socks, conn->id());
  conn->settle();
  if (!err) {
    auto ex = co_await net::asio::this_coro::executor;
    auto done = std::make_shared<PumpsDone>();
    done->first = net::Event::create(ex);
    done->both = net::Event::create(ex);
    net::asio::co_spawn(ex, pumpToSocks(conn, socks, done), net::asio::detached);
    net::asio::co_spawn(ex, pumpToApp(socks, conn, done), net::asio::detached);
    co_await done->first->wait();
    co_await done->both->waitFor(opts.grace);
  }
  socks->close();
  conn->close();
  open->upstreams.erase(socks);
  co_return err;
}

}  // namespace core
