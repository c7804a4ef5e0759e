// The control API's route table: every endpoint is declared once, with its path, the methods it
// takes and its handler. The guard asks the table which methods a path takes; the server asks it
// to run the request.
//
// Three kinds of handler:
//  - a blocking handler (commands, locks) runs on the control pool;
//  - an account handler is a blocking handler that waits on the account service, which is
//    outside input and may take its whole time limit or never answer: it runs on a pool of its
//    own (the account lane), so status, connect, disconnect, quit and the page never queue
//    behind it. The lane takes a bounded number of requests (running and queued); beyond that a
//    request is answered at once with the lane's busy reply. A request whose client has hung up
//    before its turn comes is dropped unrun, and a running one's account calls are ended through
//    Request::hangUp;
//  - a waiting handler is a coroutine on the network loop, for endpoints that mostly wait
//    (a connect, a probe through the node, a download in the background): while it waits it
//    holds no thread. It must not block; blocking steps go to the pool with net::offload.
// The page (the fallback) only hands out bytes the process holds: it is answered on the loop.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/control/http.h"
#include "lib/net/asio.h"

namespace core {

using AsyncHandler = std::function<net::Task<>(const Request&, Reply&)>;

enum class Methods { Any, PostOnly };

// Where account handlers run: their pool, how many requests it takes at once (running and
// queued), and the reply for one beyond that.
struct AccountLane {
  boost::asio::thread_pool& pool;
  size_t maxRequests = 0;
  Handler busy;
};

class Router {
 public:
  // Until an account lane is given, account handlers run on the control pool like the others.
  Router(net::Executor loop, boost::asio::thread_pool& pool) : loop_(std::move(loop)), pool_(pool) {}
  void setAccountLane(AccountLane lane);

  // Exact paths; a second declaration of a path replaces the first.
  void any(std::string path, Handler h) { add(std::move(path), Methods::Any, Kind::Blocking, std::move(h), nullptr); }
  void post(std::string path, Handler h) {
    add(std::move(path), Methods::PostOnly, Kind::Blocking, std::move(h), nullptr);
  }
  void anyAccount(std::string path, Handler h) {
    add(std::move(path), Methods::Any, Kind::Account, std::move(h), nullptr);
  }
  void postAccount(std::string path, Handler h) {
    add(std::move(path), Methods::PostOnly, Kind::Account, std::move(h), nullptr);
  }
  void anyAsync(std::string path, AsyncHandler h) {
    add(std::move(path), Methods::Any, Kind::Waiting, nullptr, std::move(h));
  }
  void postAsync(std::string path, AsyncHandler h) {
    add(std::move(path), Methods::PostOnly, Kind::Waiting, nullptr, std::move(h));
  }
  // Takes every path that no route names (the page), any method.
  void fallback(Handler h) { fallback_ = std::move(h); }

  // Whether the path is one of the state-changing endpoints, which answer POST only.
  bool postOnly(std::string_view path) const;
  // The number of declared paths (the fallback not counted).
  size_t size() const { return routes_.size(); }

  // Runs the request's handler (on a pool or on the loop, by its kind) and resumes on the
  // network loop with the reply. A handler that throws answers 500 "internal error".
  net::Task<Reply> dispatch(Request req) const;

 private:
  enum class Kind { Blocking, Account, Waiting };
  struct Route {
    Methods methods = Methods::Any;
    Kind kind = Kind::Blocking;
    Handler blocking;
    AsyncHandler waiting;
  };
  struct Lane;
  void add(std::string path, Methods m, Kind k, Handler h, AsyncHandler a);
  net::Task<Reply> onAccountLane(const Handler* h, Request req) const;

  net::Executor loop_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<Lane> accountLane_;
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
};

}  // namespace core
