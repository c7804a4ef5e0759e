#pragma once

#include <exception>
#include <future>
#include <optional>

namespace net {

template <class T>
T runBlocking(Executor ex, Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(ex, std::move(task), [&done](std::exception_ptr e, auto... value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value)...);
    }
  });
  return fut.get();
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
