#include "core/tun/socks_handshake.h"

#include <string>

#include "lib/net/socks_connect.h"

namespace core {

net::Task<base::Error> socksHandshake(net::Stream& conn, const tunstack::FlowId& id) {
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  std::string host = id.localAddr.to_string();
  co_return co_await net::socksConnect(conn, host, id.localPort);
}

}  // namespace core
