// A job run again and again on an executor, like a clock's ticks: the first run `first` after
// start() (one period unless told), then on the grid of periods from there. Runs never overlap:
// a run that takes longer than a period skips the ticks it missed. The presence calls, the
// session watch and the rule lists' daily update all tick this way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/net/asio.h"

namespace net {

class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts ticking on `ex` (a period under 1 ms counts as 1 ms). Ignored when already started or
  // stopped. The job runs on the executor's threads, so what it uses must outlive them.
  void start(net::Executor ex, std::chrono::milliseconds period, std::function<void()> job,
             std::optional<std::chrono::milliseconds> first = std::nullopt);
  // No run starts after this; a run in progress is not waited for. Any thread; cannot be undone.
  void stop();
  // stop(), then waits for a run in progress to end. Never from inside the job.
  void stopAndWait();

  struct State;  // shared with the wait in the timer

 private:
  std::mutex mu_;
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace net
