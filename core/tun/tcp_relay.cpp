#include "core/tun/tcp_relay.h"

#include "core/tun/socks_handshake.h"
#include "lib/net/owned.h"
#include "lib/net/relay.h"
#include "lib/net/tcp.h"

namespace core {

net::Task<base::Error> relayCaptured(std::shared_ptr<tunstack::TcpConn> conn, RelayOptions opts,
                                     std::shared_ptr<net::ConnTable> open) {
  net::Owned app(std::move(conn));  // closed on every way out
  net::DialOptions dial;
  dial.timeout = opts.dialTimeout;
  // A stop of the table ends the dial too: a stopped bridge leaves no relay behind.
  dial.context.cancel = net::Event::create(open->executor(), open->stopToken());
  auto dialed = co_await net::dialTcp(opts.socksAddr, dial);
  if (!dialed) co_return dialed.error();
  if (open->stopped()) {
    (*dialed)->close();
    co_return base::Error();
  }
  net::Owned socks(std::move(*dialed), *open);  // tracked: stopping the table closes it

  auto err = co_await socksHandshake(*socks, app->id());
  app->settle();
  if (err) co_return err;
  net::RelayOptions relay;
  relay.halfClose = true;
  relay.grace = opts.grace;
  co_await net::relay(app.get(), socks.get(), relay);
  co_return base::Error();
}

}  // namespace core
