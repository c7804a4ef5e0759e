// What every system does the same way; the rest of system.h is in platform/<os>/system.cpp.
#include "platform/system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool isElevated() { return ::geteuid() == 0; }

bool processRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace platform
