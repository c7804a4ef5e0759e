// The page's scenarios in Chromium (tests/browser/scenarios), each in a world of its own
// (page_world.h): the real client, the account stand-in, v2ray.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/page/browser.h"
#include "tests/page/page_world.h"

using namespace std::chrono_literals;

namespace {

// The end of the client's output: enough to see what it did last.
std::string tail(const std::string& s, size_t n = 12000) { return s.size() <= n ? s : "…" + s.substr(s.size() - n); }

class PageScenario : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(PageScenario, PassesInChromium) {
  pagetest::PageWorld world;
  auto r = pagetest::runScenario(GetParam(), world.pageURL(), world.controlURL(), 150s);
  EXPECT_EQ(r.exit, 0) << r.output << "\nthe client's output:\n" << tail(world.clientOutput());
  // What a scenario reports of a run that passed (the contrast figures of "looks").
  if (r.exit == 0 && !r.output.empty()) std::cout << r.output;
}

// connect: sign in, pick, connect, traffic, switch node, disconnect.
// picker: every kind of row, search, markup in a name, "auto", a load that changes.
// routes: the route page's switches and address, global routing without rights.
// session: the update dialog, a sign-in elsewhere, the service stopped and started again.
INSTANTIATE_TEST_SUITE_P(Page, PageScenario, ::testing::Values("connect", "picker", "routes", "session"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// account: registration with an e-mailed code, "记住账号", the password change and the reset.
// member: the check-in, binding an invitation code, referrals, tickets, help articles.
// shop: the first-purchase discount, paying by USDT and from the balance, the orders they make.
// records: the orders' pages over several batches, the commission withdrawal.
// lang: English and Traditional Chinese translated in place and Simplified Chinese restored.
// layout: zoom by window size, the system theme, the phone layout, the diagnostics.
// looks: screenshots of the main screens in each theme and language.
INSTANTIATE_TEST_SUITE_P(Account, PageScenario,
                         ::testing::Values("account", "member", "shop", "records", "lang", "layout", "looks"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// details: the exit address, the traffic graph and the local proxies' addresses.
// log: the client's log after a connect, signed in and out, and nothing secret in it after a
// sign-in, a purchase and a withdrawal.
INSTANTIATE_TEST_SUITE_P(Tools, PageScenario, ::testing::Values("details", "log"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });
