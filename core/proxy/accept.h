// What both proxies share: the accept loop and the handler's signature.
#pragma once

#include <memory>

#include "core/engine/exchanger.h"
#include "lib/net/tcp.h"

namespace core {

// A handler owns its client as net::Owned(client, ex.clients()): in the engine's table for the
// handler's whole life, taken out of it and closed on every way out. Declared before the
// upstream, so the upstream (which closes itself when it goes) is closed first.
using ConnHandler = net::Task<> (*)(net::StreamPtr client, Exchanger& ex, Stats& st);

// Accepts until the listener is closed, one handler task per connection. A passing shortage
// (out of descriptors or buffers, an aborted connection) is waited out instead of ending it.
net::Task<> acceptLoop(std::shared_ptr<net::tcp::acceptor> listener, ConnHandler handle, Exchanger& ex, Stats& st);

}  // namespace core
