// Running other programs: always with an argv, never through a shell. This is also the seam
// through which tests check the system commands the client runs (a fake program on PATH).
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace platform {

// Starts `program` (looked up on PATH) with `args` and waits for it. A start failure or a
// non-zero exit status is an error; the program's output is discarded.
base::Error run(const std::string& program, const std::vector<std::string>& args);
// Same, returning what the program wrote to standard output.
base::Result<std::string> output(const std::string& program, const std::vector<std::string>& args);
// Same, but standard output is kept also when the program fails: commands whose failure is
// explained on standard output (route, ifconfig) need both.
struct CommandOutput {
  std::string out;
  base::Error err;  // a start failure or a non-zero exit status
};
CommandOutput capture(const std::string& program, const std::vector<std::string>& args);
// Same, with standard error in `out` as well (as written, interleaved): for commands that explain
// a failure on standard error (ip).
CommandOutput combinedOutput(const std::string& program, const std::vector<std::string>& args);
// Starts `program` without waiting for it (the child is reaped in the background).
base::Error start(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
