#include "core/control/router.h"

#include <atomic>

#include "lib/base/log.h"
#include "lib/base/memory.h"

namespace core {

namespace {

Reply internalError() {
  Reply rep;
  writePlainError(rep, 500, "internal error");
  return rep;
}

// Plain functions rather than capturing lambdas: the coroutine frame must own its arguments.
net::Task<Reply> runBlocking(const Handler* h, Request req) {
  Reply rep;
  try {
    (*h)(req, rep);
  } catch (const std::exception& e) {  // a handler fault must not take the server down
    base::logf("control: %s: %s", req.path, e.what());
    rep = internalError();
  }
  co_return rep;
}

net::Task<Reply> runWaiting(const AsyncHandler* h, Request req) {
  Reply rep;
  bool failed = false;
  try {
    co_await (*h)(req, rep);
  } catch (const std::exception& e) {
    base::logf("control: %s: %s", req.path, e.what());
    failed = true;
  }
  if (failed) rep = internalError();
  co_return rep;
}

// Runs on the account lane's pool: a request whose client is gone is not worth a call to the
// account service; its reply goes nowhere.
net::Task<Reply> runAccount(const Handler* h, Request req) {
  if (req.cancel && req.cancel->fired()) {
    Reply rep;
    writePlainError(rep, 503, "client gone");
    co_return rep;
  }
  Reply rep = co_await runBlocking(h, std::move(req));
  // A large reply was built from a larger answer of the service: give back what that cost.
  if (rep.body.size() >= base::kReleaseAfterBytes) base::releaseFreeMemory();
  co_return rep;
}

}  // namespace

struct Router::Lane {
  explicit Lane(AccountLane l) : lane(std::move(l)) {}
  AccountLane lane;
  std::atomic<size_t> requests{0};  // running and queued
};

void Router::setAccountLane(AccountLane lane) { accountLane_ = std::make_shared<Lane>(std::move(lane)); }

void Router::add(std::string path, Methods m, Kind k, Handler h, AsyncHandler a) {
  routes_[std::move(path)] = Route{m, k, std::move(h), std::move(a)};
}

net::Task<Reply> Router::onAccountLane(const Handler* h, Request req) const {
  std::shared_ptr<Lane> lane = accountLane_;
  if (lane->requests.fetch_add(1) >= lane->lane.maxRequests) {
    lane->requests.fetch_sub(1);
    Reply rep;
    lane->lane.busy(req, rep);
    co_return rep;
  }
  struct Leave {
    Lane& l;
    ~Leave() { l.requests.fetch_sub(1); }
  } leave{*lane};
  co_return co_await net::asio::co_spawn(lane->lane.pool, runAccount(h, std::move(req)), net::asio::use_awaitable);
}

bool Router::postOnly(std::string_view path) const {
  auto it = routes_.find(path);
  return it != routes_.end() && it->second.methods == Methods::PostOnly;
}

net::Task<Reply> Router::dispatch(Request req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    if (!fallback_) {
      Reply rep;
      writePlainError(rep, 404, "404 page not found");
      co_return rep;
    }
    co_return co_await runBlocking(&fallback_, std::move(req));  // the page: never blocks
  }
  const Route& route = it->second;
  if (route.kind == Kind::Waiting) co_return co_await runWaiting(&route.waiting, std::move(req));
  if (route.kind == Kind::Account && accountLane_) co_return co_await onAccountLane(&route.blocking, std::move(req));
  co_return co_await net::asio::co_spawn(pool_, runBlocking(&route.blocking, std::move(req)), net::asio::use_awaitable);
}

}  // namespace core
