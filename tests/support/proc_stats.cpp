/*
 * Reads process figures from the text files under /proc, opening them afresh on each call. A
 * process can exit at any moment, so a failed read becomes a plain fallback value instead of an
 * error.
 */
#include "tests/support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace testsupport {

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  unsigned long utime = 0, stime = 0;
  // Starts after ") " at the state field and skips eleven fields to reach the user and system
  // times. These are clock ticks: 250 ticks at 100 per second give 2.5 seconds.
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The colon must follow the name directly, so "Vm" does not match "VmRSS:". The field must hold a
// number, as stol throws otherwise; it skips the leading blanks and stops before "kB".
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

int openFds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// One pass over /proc records each process under its parent, then a walk from pid collects
// everything below it, without pid itself. With 11 and 12 under 10, and 13 under 12,
// descendants(10) gives 11, 12, 13.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long child = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || child <= 0) continue;
    std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    int ppid = 0;
    // A process that exited since the directory was listed has no readable stat and is skipped.
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    children.emplace(ppid, static_cast<pid_t>(child));
  }
  ::closedir(d);
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::vector<std::string> commandLine(pid_t pid) {
  std::string raw = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string processName(pid_t pid) {
  std::string comm = readAll("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace testsupport
