/*
 * Bridges a coroutine to a blocked thread: the completion handler fulfils a promise with success
 * or the escaped exception, and the caller waits on its future.
 */
#pragma once

#include <exception>
#include <future>
#include <optional>

namespace net {

namespace detail {
// Runs `task` and keeps its value; asio's co_spawn would need T to be default-constructible.
template <class T>
Task<> storeResult(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T runBlocking(Executor ex, Task<T> task) {
  std::optional<T> result;
  std::promise<void> done;
  auto fut = done.get_future();
  // Task and handler point into this stack frame, which stays valid because get() blocks until
  // completion.
  asio::co_spawn(ex, detail::storeResult(std::move(task), &result), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  // Rethrows the task's exception, so result is read only when filled.
  fut.get();
  return std::move(*result);
}

template <>
inline void runBlocking<void>(Executor ex, Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(ex, std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  fut.get();
}

}  // namespace net
