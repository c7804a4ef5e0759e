#include "tests/page/browser.h"

#include <chrono>
#include <filesystem>

#include "tests/support/process.h"

namespace pagetest {

ScenarioResult runScenario(const std::string& name, const std::string& url) {
  const std::string runner = testsupport::sourcePath("tests/browser/run.mjs");
  if (!std::filesystem::exists(testsupport::sourcePath("tests/browser/node_modules/playwright-core")))
    return {-1, "tests/browser/node_modules is missing: run tools/setup.sh (it runs npm ci there)"};
  const std::string shots = testsupport::buildPath("page-shots");
  testsupport::Process p({"node", runner, name, url, shots});
  auto status = p.wait(std::chrono::seconds(120));
  return {status.value_or(-1), p.output()};
}

}  // namespace pagetest
