#include "core/proxy/accept.h"
#include "core/proxy/proxy.h"
#include "core/proxy/socks_request.h"

namespace core {

net::Task<> socksHandleConn(net::StreamPtr client, Exchanger& ex, Stats& st) {
  net::Owned tracked(client, ex.clients());       // closed on every way out
  auto req = co_await readSocksRequest(*client);  // answers the bad-request replies itself
  if (!req) co_return;
  auto up = co_await ex.route(req->host, req->target);  // closed on every way out
  if (!up) {
    co_await sendSocksReply(*client, kConnectionRefused);
    co_return;
  }
  if (!co_await sendSocksReply(*client, kSucceeded)) co_return;
  st.nconns.fetch_add(1, std::memory_order_relaxed);
  co_await up->relay(client, st);
}

net::Task<> serveSocks(std::shared_ptr<net::tcp::acceptor> listener, Exchanger& ex, Stats& st) {
  return acceptLoop(std::move(listener), &socksHandleConn, ex, st);
}

}  // namespace core
