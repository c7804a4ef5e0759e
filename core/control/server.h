// The control API's HTTP server. Connections live on the network loop; each request it has read
// is handed to the dispatch function (the guard around the route table), which decides where
// the handler runs. What a connection may cost is
// bounded by ControlServerLimits; a fault inside one connection (an exception) closes that
// connection and is logged, the server and the process go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/control/guard.h"
#include "core/control/http.h"
#include "lib/base/error.h"
#include "lib/net/loop.h"

namespace core {

// What one connection may cost the server. The defaults are the product's; tests shorten the times.
struct ControlServerLimits {
  // The request line and header fields together. A longer head is answered 431 and the
  // connection closed.
  size_t maxHeadBytes = 64 * 1024;
  // Header fields in one head, answered the same way: kept apart, each field costs a hundred
  // bytes or so however short it was, and a browser sends a few dozen.
  size_t maxHeaderFields = 256;
  // Waiting for a whole head, also for the next one on a kept-alive connection; then the
  // connection is closed without a reply.
  std::chrono::milliseconds headTimeout{10000};
  // Receiving a body, from the end of its head; a stalled body closes the connection without a
  // reply.
  std::chrono::milliseconds bodyTimeout{10000};
  // The bodies read on "/v1/" paths, and on the other paths (the page takes none). A longer body
  // is not read on: the handler sees Request::bodyTooLarge, the reply is sent and the connection
  // closed.
  size_t maxControlBodyBytes = kMaxControlBody;
  size_t maxPageBodyBytes = 4096;
  // After the last reply on a connection whose request was not read to its end, the server stops
  // sending and reads and drops what still comes for at most this long (and at most 1 MiB)
  // before closing, so the client reads the reply instead of meeting a reset.
  std::chrono::milliseconds lingerTime{2000};
};

class ControlServer {
 public:
  ControlServer(net::NetLoop& loop, Dispatch dispatch, ControlServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts accepting on `listener`; `done` is called once with the outcome when serving ends
  // (errServerClosed() after close()).
  void serve(net::tcp::acceptor listener, std::function<void(base::Error)> done);
  // Closes the listener and every open connection at once. Safe from any thread, repeatable.
  base::Error close();

  // The outcome of serving after close().
  static const base::Error& errServerClosed();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace core
