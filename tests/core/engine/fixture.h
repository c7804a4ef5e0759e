// An engine with its loop and pool, and the lines it logs.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/exchanger.h"

namespace enginetest {

// Runs an exchanger on its own loop and a four-thread pool and collects its log lines under a
// mutex, so a test can drive its coroutines to the end from the test thread and then search the
// log.
struct Engine {
  explicit Engine(core::Config cfg = {}) : pool(4) {
    ex = std::make_unique<core::Exchanger>(cfg, loop, pool, [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
  }
  ~Engine() {
    ex->dropSession();
    pool.join();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool logged(const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const auto& l : log())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  template <class T>
  T run(net::Task<T> task) {
    return net::runBlocking(loop.executor(), std::move(task));
  }

  net::NetLoop loop;
  boost::asio::thread_pool pool;
  std::unique_ptr<core::Exchanger> ex;
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace enginetest
