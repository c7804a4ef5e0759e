// Running blocking work from a coroutine: the function runs on a thread of `pool` (the control
// pool) and the coroutine resumes on its own executor with the result.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <type_traits>

#include "lib/net/asio.h"

namespace net {

namespace detail {
// A plain function, not a capturing lambda: the coroutine frame must own what it calls.
template <class R>
Task<R> callOnce(std::function<R()> fn) {
  if constexpr (std::is_void_v<R>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

template <class R>
Task<R> offload(boost::asio::thread_pool& pool, std::function<R()> fn) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool, detail::callOnce<R>(std::move(fn)), asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(pool, detail::callOnce<R>(std::move(fn)), asio::use_awaitable);
  }
}

}  // namespace net
