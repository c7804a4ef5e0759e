#include "core/engine/upstream.h"

#include "lib/net/relay.h"

namespace core {

upstream upstream::overConn(net::Owned<net::Stream> conn, std::string via) {
  return upstream(std::move(conn), false, std::move(via));
}

upstream upstream::overStream(net::Owned<net::Stream> stream, std::string exitHost) {
  return upstream(std::move(stream), true, std::move(exitHost));
}

net::Task<net::IoResult> upstream::Write(std::span<const uint8_t> data) {
  net::StreamPtr s = held_.get();  // the upstream may be closed while the write waits
  if (!s) co_return net::IoResult{0, net::errClosed()};
  co_return co_await s->write(data);
}

net::Task<> upstream::relay(net::StreamPtr client, stats& st) {
  net::StreamPtr s = held_.get();
  if (!s) co_return;
  // A multiplexed stream half-closes, so a request/response exchange can finish on it.
  net::RelayOptions opts;
  opts.halfClose = multiplexed_;
  opts.count = st.counters();
  co_await net::relay(std::move(client), std::move(s), opts);
}

}  // namespace core
