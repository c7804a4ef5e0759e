// What /proc says of a running process, for benchmarks that watch a child.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// User+system seconds of the process so far; 0 when it cannot be read.
double cpuSeconds(pid_t pid);
// Resident memory in KiB; -1 when it cannot be read.
long rssKiB(pid_t pid);
// One "Name:   N kB" line of /proc/PID/status (for example "RssAnon": heap and stacks, without the
// program's own pages); -1 when it cannot be read.
long statusKiB(pid_t pid, std::string_view field);
// Open file descriptors; -1 when they cannot be listed.
int openFds(pid_t pid);
// The processes below `pid` (children, their children, ...), as /proc shows them now.
std::vector<pid_t> descendants(pid_t pid);
// The command line's arguments; empty when it cannot be read.
std::vector<std::string> commandLine(pid_t pid);
// The command's name as the kernel keeps it (at most 15 characters); empty when unreadable.
std::string processName(pid_t pid);

}  // namespace testsupport
