// Whether the broker answers its reachability probe (a GET of the broker URL followed by
// "/v1/info": status 200 within 2 s), as the status reports it. The status is asked every second
// and must answer at once whatever the broker does, so it reads the last probe's answer; a new
// probe starts on the pool once that answer is older than kBrokerProbeEvery, one at a time.
// Before the first answer for a URL the broker counts as not reachable.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace core {

inline constexpr std::chrono::seconds kBrokerProbeEvery{5};

class BrokerProbe {
 public:
  explicit BrokerProbe(boost::asio::thread_pool& pool);
  ~BrokerProbe();  // stop()
  BrokerProbe(const BrokerProbe&) = delete;
  BrokerProbe& operator=(const BrokerProbe&) = delete;

  // The last answer for `url` (false before the first); starts a probe when it is due. Any thread.
  bool reachable(const std::string& url);
  // Shut-down: ends a probe under way at once (a silent broker would hold a thread of the pool
  // for the probe's 2 s, and the shut-down waits for the pool) and starts no more. Any thread.
  void stop();

 private:
  struct State;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<State> st_;
};

}  // namespace core
