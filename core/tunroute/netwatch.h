// Following the physical network while TUN mode runs: a watcher that listens to the system's
// routing messages, lets a burst of them settle, and then tells its owner to look again at the
// default gateway and the physical address. The decisions are plain functions, shared by both
// systems and tested on their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/tunroute/physical.h"
#include "lib/base/result.h"
#include "platform/route_events.h"

namespace core {

// A burst of routing messages (an interface going down and another coming up) has settled when
// none came for kSettleQuiet, or kSettleLimit after its first message, whichever is first.
inline constexpr std::chrono::milliseconds kSettleQuiet{300};
inline constexpr std::chrono::milliseconds kSettleLimit{2000};

// Whether a message can have changed the physical path. Never what happens on the TUN device
// itself (its address, its subnet, its half-space routes) nor a half-space route anywhere;
// messages the system could not tell (an Other event: lost messages) count.
bool mayChangePhysicalPath(const platform::RouteEvent& ev, const std::string& tunDevice);

enum class PathVerdict {
  Same,     // nothing to do
  Changed,  // move the host routes and the bindings to `now`
  Lost,     // no address or no default route: keep what is in place until a network returns
};
PathVerdict judgePathChange(const PhysicalPath& before, const PhysicalPath& now);

// When a burst that began at `first` and last had a message at `last` has settled.
std::chrono::steady_clock::time_point settleTime(std::chrono::steady_clock::time_point first,
                                                 std::chrono::steady_clock::time_point last);

class NetWatcher {
 public:
  // Starts a thread that runs `onSettled` once each burst of messages that may change the
  // physical path has settled. Fails when the routing-message socket cannot be opened.
  static base::Result<std::unique_ptr<NetWatcher>> start(std::string tunDevice, std::function<void()> onSettled);
  // Wakes the thread and waits for it; a running `onSettled` is finished first, so never destroy
  // the watcher from inside it. The sockets are closed.
  ~NetWatcher();
  NetWatcher(const NetWatcher&) = delete;
  NetWatcher& operator=(const NetWatcher&) = delete;

 private:
  NetWatcher(platform::RouteEventSocket events, int wakeRead, int wakeWrite, std::string tunDevice,
             std::function<void()> onSettled);
  void run();

  platform::RouteEventSocket events_;
  int wakeRead_;
  int wakeWrite_;
  std::string tunDevice_;
  std::function<void()> onSettled_;
  std::thread thread_;
};

}  // namespace core
