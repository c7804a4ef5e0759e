// A child process for tests: started with an argv (no shell), its standard error (and output)
// collected into a file, stopped and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;
  std::string logPath;                     // stdout+stderr go here; empty: a temporary file
  std::string workDir;
  // In a process group of its own, so that the terminal's Ctrl-C and hang-up reach only the
  // parent, which then stops the child in its own order.
  bool ownProcessGroup = false;
};

class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions opts = {});
  ~Process();  // SIGKILL when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; returns the exit status (128+signal when killed), or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Everything the process wrote so far.
  std::string output() const;
  // Waits until the output contains `text`; false after `limit`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
  bool ownLog_ = false;
};

// The path of a program built by this project (DV_BUILD_DIR set by CTest), e.g. "dorvinet".
std::string buildPath(const std::string& name);
std::string sourcePath(const std::string& rel);

// For the stand-in programs: blocks SIGINT and SIGTERM and returns once one of them arrives.
void waitForStopSignal();

}  // namespace testsupport
