// TUN mode's system commands: run directly (no shell), with their output — standard output and
// standard error together, as written — kept for the error text when they fail.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"
#include "platform/process.h"

namespace core {

// Runs `program` with `args` and waits; a start failure or a non-zero exit is in `err`.
platform::CommandOutput runCmd(const std::string& program, const std::vector<std::string>& args);

// A failed command as "<trimmed output>: <error>" (wrapping the error); empty when
// the command succeeded.
base::Error commandError(const platform::CommandOutput& r);

}  // namespace core
