// The background update: a net::Ticker on the control pool; each check runs on a pool thread and
// may block there for the length of one update.
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/china/download.h"
#include "lib/china/rule_set.h"
#include "lib/china/update.h"
#include "lib/net/event.h"
#include "lib/net/ticker.h"

namespace china {

struct AutoUpdater::State {
  State(std::string dir, LogFunc log, net::Executor ex, AutoUpdateTiming timing)
      : dir(std::move(dir)), log(std::move(log)), timing(timing), cancel(net::Event::create(ex)) {}

  const std::string dir;
  const LogFunc log;
  const AutoUpdateTiming timing;
  net::EventPtr cancel;  // fired by stop(); cuts short an update in flight
  net::EventPtr loaded;  // fired once the lists in use at start are in place
  net::Ticker ticker;
};

namespace {

void check(AutoUpdater::State& s) {
  if (updatedToday(s.dir)) return;
  net::Context ctx{net::Clock::now() + s.timing.updateLimit, s.cancel};
  UpdateResult res = Update(ctx, s.dir);
  if (s.cancel->fired()) return;  // stopped while downloading: nothing worth telling
  if (res.error) {
    s.log(base::strformat("china rules: update failed: %v", res.error));
  } else {
    Info info = CurrentInfo();
    s.log(base::strformat("china rules: updated (changed=%v, %d domains, %d IP ranges)", res.changed, info.Domains,
                          info.IPRanges));
  }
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
  state_->ticker.stop();
  state_->cancel->fire();
  state_->ticker.stopAndWait();  // the check in flight, cut short
  (void)state_->loaded->waitBlocking();  // the first load, which uses the state
  state_.reset();
}

namespace {

// The lists cached by an earlier run, or else the built-in ones, made the rule set in use.
void loadInitial(AutoUpdater::State& s) {
  if (LoadCached(s.dir)) {
    Info info = CurrentInfo();  // builds the built-in rule set now
    s.log(base::strformat("china rules: using built-in lists (%d domains, %d IP ranges)", info.Domains, info.IPRanges));
  } else {
    Info info = CurrentInfo();
    s.log(base::strformat("china rules: using downloaded lists (%d domains, %d IP ranges, %s)", info.Domains,
                          info.IPRanges, info.UpdatedAt.format("%Y-%m-%d %H:%M")));
  }
}

}  // namespace

bool AutoUpdater::waitLoaded(std::chrono::milliseconds limit) const {
  return state_ && state_->loaded->waitBlocking(limit);
}

AutoUpdater StartAutoUpdate(const std::string& dir, LogFunc log, net::Executor executor, AutoUpdateTiming timing) {
  if (!log) log = [](const std::string& line) { base::stdlog().print(line); };
  auto state = std::make_shared<AutoUpdater::State>(dir, std::move(log), executor, timing);
  // The jobs may use the state without holding it: stop() waits for them before the state goes.
  AutoUpdater::State* s = state.get();
  state->loaded = net::Event::create(executor);
  // At once, beside the caller's own start-up: parsing the lists takes a while.
  net::asio::post(executor, [s, loaded = state->loaded] {
    loadInitial(*s);
    loaded->fire();
  });
  state->ticker.start(
      std::move(executor), timing.period, [s] { check(*s); }, timing.firstCheck);
  return AutoUpdater(std::move(state));
}

}  // namespace china
