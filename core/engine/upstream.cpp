#include "core/engine/upstream.h"

#include "core/traffic/relay.h"

namespace core {

net::Task<net::IoResult> upstream::Write(std::span<const uint8_t> data) {
  co_return co_await (stream ? stream : conn)->write(data);
}

void upstream::Close() {
  if (stream)
    stream->close();
  else if (conn)
    conn->close();
}

net::Task<> upstream::relay(net::StreamPtr client, stats& st) {
  if (stream)
    co_await relayAndCount(stream, client, st);
  else
    co_await relayConnCount(conn, client, st);
}

}  // namespace core
