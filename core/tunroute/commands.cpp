/*
 * Runs a system command through the platform layer and turns a failed result into one error that
 * carries the command's own output.
 */
#include "core/tunroute/commands.h"

#include "core/apicache/address.h"
#include "lib/base/format.h"

namespace core {

platform::CommandOutput runCmd(const std::string& program, const std::vector<std::string>& args) {
  return platform::combinedOutput(program, args);
}

base::Error commandError(const platform::CommandOutput& r) {
  if (!r.err) return {};
  return base::errorf("%s: %w", trimSpace(r.out), r.err);
}

}  // namespace core
