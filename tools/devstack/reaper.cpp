/*
 * Collects the exit statuses of child processes, including orphaned descendants that the kernel
 * hands over once becomeSubreaper has succeeded. reapEnded is a poll that leaves the `owned` pids
 * to their holders, while waitForChildren takes any child, so it belongs after those holders have
 * collected theirs.
 */
#include "tools/devstack/reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devstack {

namespace {

// The children of this process as "PID NAME", from /proc.
std::vector<std::string> listChildren() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so read after the last ")".
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // From "42 (a) b) S 7" this leaves " S 7": state S, parent 7, with "a) b" as the name.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(pid + " " + stat.substr(open + 1, close - open - 1));
  }
  return out;
}

}  // namespace

bool becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void reapEnded(const std::vector<pid_t>& owned) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so its pid can be checked before waitpid collects it;
    // si_pid is 0 when children exist but none has ended.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (std::find(owned.begin(), owned.end(), info.si_pid) != owned.end()) return;  // its owner reaps it
    ::waitpid(info.si_pid, nullptr, 0);
  }
}

std::vector<std::string> waitForChildren(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    pid_t r;
    // Several endings can merge into one pending SIGCHLD, so each wake-up drains all of them. A
    // signal that arrives after this loop stays pending while blocked, and sigtimedwait then
    // returns at once.
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return {};
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return listChildren();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::sigtimedwait(&chld, nullptr, &ts);  // a child ended, or the time is up
  }
}

}  // namespace devstack
