// The control API's route table: every endpoint is declared once, with its path, the methods it
// takes and its handler. The guard asks the table which methods a path takes; the server asks it
// to run the request.
//
// Two kinds of handler:
//  - a blocking handler (account calls, commands, locks) runs on the control pool;
//  - a waiting handler is a coroutine on the network loop, for endpoints that mostly wait
//    (a connect, a probe through the node, a download in the background): while it waits it
//    holds no thread. It must not block; blocking steps go to the pool with net::offload.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/control/http.h"
#include "lib/net/asio.h"

namespace core {

using AsyncHandler = std::function<net::Task<>(const Request&, Reply&)>;

enum class Methods { Any, PostOnly };

class Router {
 public:
  Router(net::Executor loop, boost::asio::thread_pool& pool) : loop_(std::move(loop)), pool_(pool) {}

  // Exact paths; a second declaration of a path replaces the first.
  void any(std::string path, Handler h) { add(std::move(path), Methods::Any, std::move(h), nullptr); }
  void post(std::string path, Handler h) { add(std::move(path), Methods::PostOnly, std::move(h), nullptr); }
  void anyAsync(std::string path, AsyncHandler h) { add(std::move(path), Methods::Any, nullptr, std::move(h)); }
  void postAsync(std::string path, AsyncHandler h) { add(std::move(path), Methods::PostOnly, nullptr, std::move(h)); }
  // Takes every path that no route names (the page), any method.
  void fallback(Handler h) { fallback_ = std::move(h); }

  // Whether the path is one of the state-changing endpoints, which answer POST only.
  bool postOnly(std::string_view path) const;
  // The number of declared paths (the fallback not counted).
  size_t size() const { return routes_.size(); }

  // Runs the request's handler (on the pool or on the loop, by its kind) and resumes on the
  // network loop with the reply. A handler that throws answers 500 "internal error".
  net::Task<Reply> dispatch(Request req) const;

 private:
  struct Route {
    Methods methods = Methods::Any;
    Handler blocking;
    AsyncHandler waiting;
  };
  void add(std::string path, Methods m, Handler h, AsyncHandler a);

  net::Executor loop_;
  boost::asio::thread_pool& pool_;
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
};

}  // namespace core
