// The background update: a timer on the control pool; each check runs on a pool thread and may
// block there for the length of one update.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/china/download.h"
#include "lib/china/rule_set.h"
#include "lib/china/update.h"

namespace china {

struct AutoUpdater::State {
  State(std::string dir, LogFunc log, net::Executor ex, AutoUpdateTiming timing)
      : dir(std::move(dir)), log(std::move(log)), timing(timing), timer(ex), cancel(net::Event::create(ex)) {}

  const std::string dir;
  const LogFunc log;
  const AutoUpdateTiming timing;

  std::mutex mu;  // guards the timer and the flags below
  net::asio::steady_timer timer;
  net::TimePoint nextCheck;
  bool stopped = false;
  bool checking = false;
  std::condition_variable idle;
  net::EventPtr cancel;  // fired by stop(); cuts short an update in flight
};

namespace {

void check(const std::shared_ptr<AutoUpdater::State>& s) {
  if (updatedToday(s->dir)) return;
  net::Context ctx{net::Clock::now() + s->timing.updateLimit, s->cancel};
  UpdateResult res = Update(ctx, s->dir);
  if (s->cancel->fired()) return;  // stopped while downloading: nothing worth telling
  if (res.error) {
    s->log(base::strformat("china rules: update failed: %v", res.error));
  } else {
    Info info = CurrentInfo();
    s->log(base::strformat("china rules: updated (changed=%v, %d domains, %d IP ranges)", res.changed,
                           info.Domains, info.IPRanges));
  }
}

void schedule(const std::shared_ptr<AutoUpdater::State>& s);

void onTimer(const std::weak_ptr<AutoUpdater::State>& weak, boost::system::error_code ec) {
  auto s = weak.lock();
  if (!s || ec) return;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->checking = true;
  }
  check(s);
  std::lock_guard lock(s->mu);
  s->checking = false;
  s->idle.notify_all();
  if (s->stopped) return;
  // Like a ticker: checks keep to the grid of periods; one that ran long skips the ticks it missed.
  auto now = net::Clock::now();
  auto period = std::max<net::Clock::duration>(s->timing.period, std::chrono::milliseconds(1));
  do {
    s->nextCheck += period;
  } while (s->nextCheck <= now);
  schedule(s);
}

// Called with s->mu held.
void schedule(const std::shared_ptr<AutoUpdater::State>& s) {
  s->timer.expires_at(s->nextCheck);
  // Only a weak reference waits in the timer, so dropping the handle frees the state.
  s->timer.async_wait([weak = std::weak_ptr(s)](boost::system::error_code ec) { onTimer(weak, ec); });
}

}  // namespace

AutoUpdater& AutoUpdater::operator=(AutoUpdater&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AutoUpdater::stop() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->timer.cancel();
    state_->cancel->fire();
    state_->idle.wait(lock, [&] { return !state_->checking; });
  }
  state_.reset();
}

AutoUpdater StartAutoUpdate(const std::string& dir, LogFunc log, net::Executor executor, AutoUpdateTiming timing) {
  if (!log) log = [](const std::string& line) { base::stdlog().print(line); };
  if (LoadCached(dir)) {
    Info info = CurrentInfo();  // builds the built-in rule set now
    log(base::strformat("china rules: using built-in lists (%d domains, %d IP ranges)", info.Domains,
                        info.IPRanges));
  } else {
    Info info = CurrentInfo();
    log(base::strformat("china rules: using downloaded lists (%d domains, %d IP ranges, %s)", info.Domains,
                        info.IPRanges, info.UpdatedAt.format("%Y-%m-%d %H:%M")));
  }
  auto state = std::make_shared<AutoUpdater::State>(dir, std::move(log), std::move(executor), timing);
  {
    std::lock_guard lock(state->mu);
    state->nextCheck = net::Clock::now() + timing.firstCheck;
    schedule(state);
  }
  return AutoUpdater(std::move(state));
}

}  // namespace china
