// The local SOCKS5 and HTTP proxies. Each accepted connection is tracked for its whole life,
// routed by the engine, answered, and relayed. On every way out of a handler the upstream (when
// one was obtained) is closed, then the client is untracked and closed.
#pragma once

#include "core/engine/exchanger.h"
#include "core/proxy/http_target.h"
#include "core/traffic/stats.h"
#include "lib/net/tcp.h"

namespace core {

// Accept loops (coroutines on the network loop); they end when the listener is closed.
net::Task<> serveSocks(std::shared_ptr<net::tcp::acceptor> listener, Exchanger& ex, Stats& st);
net::Task<> serveHTTPProxy(std::shared_ptr<net::tcp::acceptor> listener, Exchanger& ex, Stats& st);

net::Task<> socksHandleConn(net::StreamPtr client, Exchanger& ex, Stats& st);
net::Task<> httpHandleConn(net::StreamPtr client, Exchanger& ex, Stats& st);

}  // namespace core
