#include "core/tun/tcp_relay.h"

#include <vector>

#include "core/tun/socks_handshake.h"
#include "lib/net/event.h"
#include "lib/net/tcp.h"

namespace core {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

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
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await conn->read(buf);
    if (r.err || r.n == 0) break;
    auto w = co_await socks->write({buf.data(), r.n});
    if (w.err) break;
  }
  co_await socks->closeWrite();
  done->pumpEnded();
}

// SOCKS to application; then the application gets its FIN.
net::Task<> pumpToApp(net::StreamPtr socks, std::shared_ptr<tunstack::TcpConn> conn, std::shared_ptr<PumpsDone> done) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await socks->read(buf);
    if (r.err || r.n == 0) break;
    auto w = co_await conn->write({buf.data(), r.n});
    if (w.err) break;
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
