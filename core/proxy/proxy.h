// The local SOCKS5 and HTTP proxies. Each accepted connection is tracked for its whole life,
// routed by the engine, answered, and relayed.
#pragma once

#include <string>
#include <string_view>

#include "core/engine/exchanger.h"
#include "core/traffic/stats.h"
#include "lib/net/tcp.h"

namespace core {

// Accept loops (coroutines on the network loop); they end when the listener is closed.
net::Task<> serveSocks(std::shared_ptr<net::tcp::acceptor> listener, exchanger& ex, stats& st);
net::Task<> serveHTTPProxy(std::shared_ptr<net::tcp::acceptor> listener, exchanger& ex, stats& st);

net::Task<> socksHandleConn(net::StreamPtr client, exchanger& ex, stats& st);
net::Task<> httpHandleConn(net::StreamPtr client, exchanger& ex, stats& st);

// The authority of an absolute URL ("" when the target has no "//" with text after it).
std::string hostFromAbsolute(std::string_view method, std::string_view target);
// The origin-form path of an absolute URL ("/" when it has none); other targets unchanged.
std::string originOf(std::string_view target);
// Where a CONNECT request goes: the target trimmed, with port 443 when it names none.
std::string connectTarget(std::string_view target);
// Where an absolute-form request goes: its authority, with port 443 for an https URL and 80
// otherwise when it names none; "" when the target has no authority.
std::string absoluteTarget(std::string_view target);

}  // namespace core
