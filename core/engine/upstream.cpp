#include "core/engine/upstream.h"

#include "core/traffic/relay.h"

namespace core {

upstream upstream::overConn(OwnedStream conn, std::string via) {
  return upstream(std::move(conn), false, std::move(via));
}

upstream upstream::overStream(OwnedStream stream, std::string exitHost) {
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
  if (multiplexed_)
    co_await relayAndCount(s, client, st);
  else
    co_await relayConnCount(s, client, st);
}

}  // namespace core
