// Browser scenarios (tests/browser/scenarios/*.mjs) run by Node with Playwright in Debian's
// Chromium, headless, against a client the C++ test has started.
#pragma once

#include <string>

#include "tests/support/tempdir.h"

namespace pagetest {

struct ScenarioResult {
  int exit = -1;
  std::string output;  // the scenario's failure, or Node's or Chromium's complaint
};

// Runs scenario `name` against `url`; its screenshots go to DV_BUILD_DIR/page-shots.
ScenarioResult runScenario(const std::string& name, const std::string& url);

}  // namespace pagetest
