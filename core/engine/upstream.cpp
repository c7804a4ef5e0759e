#include "core/engine/upstream.h"

#include "lib/net/relay.h"

namespace core {

Upstream Upstream::overConn(net::Owned<net::Stream> conn, std::string via) {
  return Upstream(std::move(conn), false, std::move(via));
}

Upstream Upstream::overStream(net::Owned<net::Stream> stream, std::string exitHost) {
  return Upstream(std::move(stream), true, std::move(exitHost));
}

net::Task<net::IoResult> Upstream::Write(std::span<const uint8_t> data) {
  net::StreamPtr s = held_.get();  // the upstream may be closed while the write waits
  if (!s) co_return net::IoResult{0, net::errClosed()};
  co_return co_await s->write(data);
}

net::Task<> Upstream::relay(net::StreamPtr client, Stats& st) {
  net::StreamPtr s = held_.get();
  if (!s) co_return;
  // A multiplexed stream half-closes, so a request/response exchange can finish on it.
  net::RelayOptions opts;
  opts.halfClose = multiplexed_;
  opts.count = st.counters();
  co_await net::relay(std::move(client), std::move(s), opts);
}

}  // namespace core
