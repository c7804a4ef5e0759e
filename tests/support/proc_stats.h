// What /proc says of a running process, for benchmarks that watch a child.
#pragma once

#include <sys/types.h>

namespace testsupport {

// User+system seconds of the process so far; 0 when it cannot be read.
double cpuSeconds(pid_t pid);
// Resident memory in KiB; -1 when it cannot be read.
long rssKiB(pid_t pid);
// Open file descriptors; -1 when they cannot be listed.
int openFds(pid_t pid);

}  // namespace testsupport
