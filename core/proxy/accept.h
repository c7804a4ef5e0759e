// What both proxies share: the accept loop and the bookkeeping of one client connection.
#pragma once

#include <functional>
#include <memory>

#include "core/engine/exchanger.h"
#include "lib/net/tcp.h"

namespace core {

// Keeps the client in the engine's table for the handler's whole life; on every way out it is
// removed from the table and then closed. Declare it before the upstream, so the upstream (which
// closes itself when it goes) is closed first.
class TrackedClient {
 public:
  TrackedClient(exchanger& ex, net::StreamPtr client) : untrack_(ex.trackConn(client)), client_(std::move(client)) {}
  ~TrackedClient() {
    untrack_();
    client_->close();
  }
  TrackedClient(const TrackedClient&) = delete;
  TrackedClient& operator=(const TrackedClient&) = delete;

 private:
  std::function<void()> untrack_;
  net::StreamPtr client_;
};

using ConnHandler = net::Task<> (*)(net::StreamPtr client, exchanger& ex, stats& st);

// Accepts until the listener is closed, one handler task per connection. A passing shortage
// (out of descriptors or buffers, an aborted connection) is waited out instead of ending it.
net::Task<> acceptLoop(std::shared_ptr<net::tcp::acceptor> listener, ConnHandler handle, exchanger& ex, stats& st);

}  // namespace core
