// The node picker's latency test in Chromium, with nodes that answer at once, late, later and
// never. The world runs in a network namespace of the test's own, where a TUN device plays the
// hosts that answer late or never (tests/support/syn_responder.h). Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/page/browser.h"
#include "tests/page/page_world.h"
#include "tests/support/sandbox.h"
#include "tests/support/syn_responder.h"

using namespace std::chrono_literals;

namespace {
std::string tail(const std::string& s, size_t n = 12000) { return s.size() <= n ? s : "…" + s.substr(s.size() - n); }
}  // namespace

TEST(PageLatency, PassesInChromium) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own, a TUN device)";
  ASSERT_FALSE(testsupport::enterOwnNetworkNamespace());
  // 10.66.0.2 answers after 250 ms, 10.66.0.3 after 700 ms, 10.66.0.9 never.
  auto late = testsupport::SynResponder::create({.delays = {{"10.66.0.2", 250ms}, {"10.66.0.3", 700ms}}});
  ASSERT_TRUE(late) << late.error().message();
  pagetest::PageWorldOptions opts;
  opts.extraNodes = {{"slow", 101, "洛杉矶 01", "10.66.0.2", 443},
                     {"slower", 102, "纽约 01", "10.66.0.3", 443},
                     {"silent", 103, "西雅图 01", "10.66.0.9", 443}};
  pagetest::PageWorld world(opts);
  auto r = pagetest::runScenario("latency", world.pageURL(), world.controlURL(), 150s);
  EXPECT_EQ(r.exit, 0) << r.output << "\nthe client's output:\n" << tail(world.clientOutput());
  EXPECT_GT((*late)->answered(), 0);
}
