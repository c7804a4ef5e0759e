// The log a recording stand-in program writes: per call, its name and each argument on a line
// of its own, then a line "--".
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testsupport {

// Each call in the log at `path` as "tool|arg|arg...".
inline std::vector<std::string> readCallLog(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  std::string line, cur;
  while (std::getline(in, line)) {
    if (line == "--") {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += cur.empty() ? line : "|" + line;
    }
  }
  return out;
}

}  // namespace testsupport
