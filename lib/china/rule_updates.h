// On-demand downloads of the rule lists, for the control API. A request that finds a download
// under way joins it instead of queueing behind it; the download itself runs on the background
// executor, so no request thread waits on the network.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/china/update.h"
#include "lib/net/event.h"

namespace china {

class RuleUpdates {
 public:
  // `dir`: the configuration folder; `background`: where downloads run; `loop`: the network
  // loop, where run() is awaited.
  RuleUpdates(std::string dir, net::Executor background, net::Executor loop);

  // One download with a limit of 120 s, or the one under way. `gone` fires when the caller no
  // longer wants the answer; the download is cancelled when every caller waiting on it has
  // gone. A coroutine on the network loop.
  net::Task<china::UpdateResult> run(net::EventPtr gone);
  // Cancels the download under way; later runs fail at once. Any thread.
  void stop();

 private:
  struct Job;
  static void download(std::shared_ptr<Job> job, std::string dir);

  const std::string dir_;
  net::Executor background_;
  net::Executor loop_;
  std::mutex mu_;
  std::shared_ptr<Job> job_;
  bool stopped_ = false;
};

}  // namespace china
