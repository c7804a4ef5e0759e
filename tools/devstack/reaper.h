// The devstack adopts the processes its children leave behind (the client's recovery watcher,
// which outlives the client for a moment; a browser the client started), so that it can wait for
// them before it ends and a stopped demo leaves nothing running. Call from the thread that
// waits for signals, with SIGCHLD blocked in every thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace devstack {

// Makes this process the reaper of its orphaned descendants; false when the system refuses.
bool becomeSubreaper();

// Reaps the children that have ended, except those in `owned` (their owners reap them).
// Returns at once.
void reapEnded(const std::vector<pid_t>& owned);

// Waits until this process has no child left, at most `limit`, reaping every one that ends.
// Returns the ones still running then, as "PID NAME".
std::vector<std::string> waitForChildren(std::chrono::milliseconds limit);

}  // namespace devstack
