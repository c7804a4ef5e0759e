/*
 * Runs one scenario as a Node child process and reduces its end to an exit code and text; a
 * missing install or a timeout gives exit -1.
 */
#include "tests/page/browser.h"

#include <chrono>
#include <filesystem>

#include "tests/support/process.h"

namespace pagetest {

ScenarioResult runScenario(const std::string& name, const std::string& url, const std::string& control,
                           std::chrono::seconds limit) {
  const std::string runner = testsupport::sourcePath("tests/browser/run.mjs");
  if (!std::filesystem::exists(testsupport::sourcePath("tests/browser/node_modules/playwright-core")))
    return {-1, "tests/browser/node_modules is missing: run tools/setup.sh (it runs npm ci there)"};
  const std::string shots = testsupport::buildPath("page-shots");
  testsupport::Process p({"node", runner, name, url, shots, control});
  auto status = p.wait(limit);
  // An empty status means the limit passed; the output so far goes first, to show how far the
  // scenario got.
  if (!status) return {-1, p.output() + "\n(the scenario did not finish within " + std::to_string(limit.count()) + " s)"};
  return {*status, p.output()};
}

}  // namespace pagetest
