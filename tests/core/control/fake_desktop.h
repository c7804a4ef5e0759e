// Stand-ins for the desktop's commands, first on PATH while the object lives: "xdg-open", which
// records the arguments of each call, and "gsettings", which does nothing, so that tests which
// connect leave the desktop's proxy settings alone. The real process-spawning code runs.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace controltest {

class FakeDesktop {
 public:
  FakeDesktop() {
    // One line per call, its arguments joined by "|" (one short appending write, seen whole).
    testsupport::writeFile(dir_.file("xdg-open"),
                           "#!/bin/sh\nIFS='|'; printf '%s\\n' \"$*\" >> '" + dir_.file("opened") + "'\n");
    testsupport::writeFile(dir_.file("gsettings"), "#!/bin/sh\nexit 0\n");
    for (const char* tool : {"xdg-open", "gsettings"}) ::chmod(dir_.file(tool).c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeDesktop() { setenv("PATH", oldPath_.c_str(), 1); }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // The calls of "xdg-open" so far, each as its arguments joined by "|".
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.file("opened"), ec)) return out;
    std::istringstream in(testsupport::readFile(dir_.file("opened")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The browser command runs without being waited for: waits until it has been called `n`
  // times, at most `limit`.
  std::vector<std::string> waitOpened(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    auto calls = opened();
    while (calls.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      calls = opened();
    }
    return calls;
  }

 private:
  testsupport::TempDir dir_;
  std::string oldPath_;
};

}  // namespace controltest
