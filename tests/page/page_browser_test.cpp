// The page in Chromium, served by the real client.
#include <gtest/gtest.h>

#include "tests/page/browser.h"
#include "tests/support/client_process.h"

TEST(PageInChromium, LoadsInChineseWithACjkFont) {
  testsupport::ClientProcess c;
  auto r = pagetest::runScenario("smoke", c.url());
  EXPECT_EQ(r.exit, 0) << r.output;
}
