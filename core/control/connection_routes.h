// Connecting, disconnecting and quitting.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "core/config/config_store.h"
#include "core/connect/connection.h"
#include "core/connect/system_proxy.h"
#include "core/control/router.h"
#include "core/tunmode/tun_mode.h"

namespace core {

struct ConnectionDeps {
  ConfigStore& config;
  Connection& connection;
  TunMode& tun;
  SystemProxy& sysproxy;
  boost::asio::thread_pool& pool;  // the commands that set the system proxy and start TUN mode
};

void registerConnectionRoutes(Router& r, const ConnectionDeps& d);

struct QuitDeps {
  Connection& connection;
  // The controller's shut-down function as it stands (empty: none), run 200 ms after /v1/quit
  // has answered.
  std::function<std::function<void()>()> shutdownFn;
  net::Executor loop;
};

void registerQuitRoutes(Router& r, const QuitDeps& d);

}  // namespace core
