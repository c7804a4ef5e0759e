// The control API's HTTP server. Connections live on the network loop; each request it has read
// is handed to the dispatch function (the guard around the route table), which decides where
// the handler runs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/control/guard.h"
#include "core/control/http.h"
#include "lib/base/error.h"
#include "lib/net/loop.h"

namespace core {

class ControlServer {
 public:
  ControlServer(net::NetLoop& loop, Dispatch dispatch);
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
