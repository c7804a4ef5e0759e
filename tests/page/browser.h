// Browser scenarios (tests/browser/scenarios/*.mjs) run by Node with Playwright in Debian's
// Chromium, headless, against a client the C++ test has started.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/tempdir.h"

namespace pagetest {

struct ScenarioResult {
  int exit = -1;
  std::string output;  // the scenario's failure, or Node's or Chromium's complaint
};

// Runs scenario `name` against the page at `url`, giving it the test control at `control` (may be
// empty); its screenshots go to DV_BUILD_DIR/page-shots. Waits at most `limit` for it; a scenario
// still running then is killed and counts as failed.
ScenarioResult runScenario(const std::string& name, const std::string& url, const std::string& control = "",
                           std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace pagetest
