#include "core/control/router.h"

#include "lib/base/log.h"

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

}  // namespace

void Router::add(std::string path, Methods m, Handler h, AsyncHandler a) {
  routes_[std::move(path)] = Route{m, std::move(h), std::move(a)};
}

bool Router::postOnly(std::string_view path) const {
  auto it = routes_.find(path);
  return it != routes_.end() && it->second.methods == Methods::PostOnly;
}

net::Task<Reply> Router::dispatch(Request req) const {
  auto it = routes_.find(req.path);
  if (it != routes_.end() && it->second.waiting) co_return co_await runWaiting(&it->second.waiting, std::move(req));
  const Handler* h = it != routes_.end() ? &it->second.blocking : &fallback_;
  if (!*h) {
    Reply rep;
    writePlainError(rep, 404, "404 page not found");
    co_return rep;
  }
  co_return co_await net::asio::co_spawn(pool_, runBlocking(h, std::move(req)), net::asio::use_awaitable);
}

}  // namespace core
