// Facts about the running process and the desktop it lives on. What differs between systems is
// in platform/<os>/system.cpp.
#pragma once

#include <string>

#include "lib/base/result.h"

namespace platform {

// Whether the process runs with an effective user id of 0.
bool isElevated();
// Identifies the current boot of the machine (a new value after every restart); empty when the
// system does not say. With a process ID it tells a process of this boot from one before it.
std::string bootId();
// Whether a process with this ID runs now (one of another user's counts).
bool processRunning(int pid);
// The path of the running program.
base::Result<std::string> executablePath();
// Opens a URL with the desktop's default handler ("open" on macOS, "xdg-open" elsewhere),
// without waiting for it.
base::Error openURL(const std::string& url);
// The user's folder for application configuration: "Library/Application Support" in the home
// folder on macOS; $XDG_CONFIG_HOME, else ".config" in the home folder, on Linux. Empty when it
// cannot be determined.
std::string userConfigFolder();
// Closes every file descriptor from 3 up but `keep` (a child after fork(), before it goes on
// with a life of its own). One system call where the system has one.
void closeDescriptorsExcept(int keep);

}  // namespace platform
