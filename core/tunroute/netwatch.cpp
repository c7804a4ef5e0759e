/*
 * Waits on the system's routing messages in a thread of its own and calls the owner back once a
 * burst of relevant ones has settled. run() polls the event socket together with a pipe; the
 * destructor writes to that pipe to end the loop and then joins the thread.
 * mayChangePhysicalPath() filters the messages and settleTime() sets the deadline. The callback
 * runs on the watcher's thread, so whatever it shares with other threads needs its own protection.
 */
#include "core/tunroute/netwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/tunroute/route_switch.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace core {

using Clock = std::chrono::steady_clock;

bool mayChangePhysicalPath(const platform::RouteEvent& ev, const std::string& tunDevice) {
  using Kind = platform::RouteEvent::Kind;
  // Tested before the device name, so lost messages count whatever the other fields hold.
  if (ev.kind == Kind::Other) return true;
  if (!tunDevice.empty() && ev.ifName == tunDevice) return false;
  if (ev.kind == Kind::Route && ev.prefixLen == 1 &&
      (ev.dst == "0.0.0.0" || ev.dst == "128.0.0.0" || ev.dst == "::" || ev.dst == "8000::"))
    return false;
  return true;
}

PathVerdict judgePathChange(const PhysicalPath& before, const PhysicalPath& now) {
  // Tested before equality, so two equal paths that both lack a gateway are judged Lost, not Same.
  if (now.ip.empty() || now.gateway.empty()) return PathVerdict::Lost;
  if (now == before) return PathVerdict::Same;
  return PathVerdict::Changed;
}

Clock::time_point settleTime(Clock::time_point first, Clock::time_point last) {
  // With messages at 0 and 250 ms the burst settles at min(550, 2250) = 550 ms. If they keep
  // coming until 1900 ms, it is min(2200, 2000) = 2000 ms.
  return std::min(last + kSettleQuiet, first + kSettleLimit);
}

base::Result<std::unique_ptr<NetWatcher>> NetWatcher::start(std::string tunDevice, std::function<void()> onSettled) {
  auto events = platform::RouteEventSocket::open();
  if (!events) return events.error();
  int wake[2];
  if (::pipe(wake) != 0) return base::errorf("network watch: %s", std::strerror(errno));
  // Keeps the pipe from being inherited by programs that this process starts.
  for (int fd : wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(wake[0], F_SETFL, ::fcntl(wake[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<NetWatcher>(
      new NetWatcher(std::move(*events), wake[0], wake[1], std::move(tunDevice), std::move(onSettled)));
}

NetWatcher::NetWatcher(platform::RouteEventSocket events, int wakeRead, int wakeWrite, std::string tunDevice,
                       std::function<void()> onSettled)
    : events_(std::move(events)),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      tunDevice_(std::move(tunDevice)),
      onSettled_(std::move(onSettled)) {
  // Started in the body, once the members that run() uses have been initialised.
  thread_ = std::thread([this] { run(); });
}

NetWatcher::~NetWatcher() {
  char one = 1;
  // Retried when a signal interrupts it: without the byte, run() could stay in poll() with no
  // timeout and the join below would not return.
  while (::write(wakeWrite_, &one, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void NetWatcher::run() {
  std::optional<Clock::time_point> first, last;
  for (;;) {
    int timeout = -1;
    if (first) {
      // Rounded up, since rounding down would wake poll() just before the deadline and spin with a
      // zero timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(settleTime(*first, *last) - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {events_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::logf("tun: network watch stopped: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;  // the owner is stopping
    if (fds[1].revents) {
      auto evs = events_.readEvents();
      if (!evs) {
        base::logf("tun: network watch stopped: %v", evs.error());
        return;
      }
      bool relevant = std::any_of(evs->begin(), evs->end(), [&](const platform::RouteEvent& ev) {
        return mayChangePhysicalPath(ev, tunDevice_);
      });
      if (relevant) {
        last = Clock::now();
        if (!first) first = last;
      }
      continue;
    }
    if (first && Clock::now() >= settleTime(*first, *last)) {
      // Cleared before the callback, so messages that arrive while it runs begin a new burst.
      first.reset();
      last.reset();
      onSettled_();
    }
  }
}

}  // namespace core
