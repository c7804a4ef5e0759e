// A fresh process: the built-in lists answer until something is installed, and the start-up logs
// them; the first successful background update replaces them, once a day. (Its own binary so
// that nothing else has installed a rule set before.)
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "lib/china/rules.h"
#include "lib/china/update.h"
#include "tests/lib/china/lists.h"
#include "tests/lib/china/log_capture.h"
#include "tests/lib/china/sources.h"
#include "tests/support/tempdir.h"

namespace china {
namespace {

using namespace std::chrono_literals;

TEST(Start, BuiltInUntilTheFirstUpdateThenOncePerDay) {
  const uint8_t cnAddr[4] = {1, 0, 1, 1};
  EXPECT_EQ(CurrentInfo().Source, "builtin");
  EXPECT_TRUE(IsChineseDomain("www.baidu.com"));
  EXPECT_TRUE(IsChineseIP(cnAddr));

  chinatest::Sources src;  // answers 404 for now
  testsupport::TempDir dir;
  chinatest::LogCapture log;
  boost::asio::thread_pool pool(2);
  {
    AutoUpdater updater = StartAutoUpdate(dir.path().string(), log.func(), pool.get_executor(),
                                          AutoUpdateTiming{50ms, 200ms, 30s});
    ASSERT_TRUE(updater.waitLoaded(10s));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "china rules: using built-in lists (112743 domains, 7088 IP ranges)");

    // Failures are logged and retried on every tick.
    std::string failed = log.waitFor("china rules: update failed: ");
    EXPECT_EQ(failed, "china rules: update failed: china: download domains: " + src.url("/d4") + ": HTTP 404 <nil>");
    EXPECT_FALSE(log.waitFor("china rules: update failed: ", 2).empty());

    src.serve("/d1", chinatest::domainList(50000, "bg"));
    src.serve("/i1", chinatest::ipList(3000));
    EXPECT_EQ(log.waitFor("china rules: updated"), "china rules: updated (changed=true, 50000 domains, 3000 IP ranges)");
    EXPECT_EQ(CurrentInfo().Source, "downloaded");
    EXPECT_TRUE(IsChineseDomain("x.bg7.example.org"));
    EXPECT_FALSE(IsChineseDomain("www.baidu.com"));

    // Done for today: later ticks download nothing.
    size_t requests = src.requests();
    size_t lines = log.lines().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(src.requests(), requests);
    EXPECT_EQ(log.lines().size(), lines);
  }
  pool.join();
}

}  // namespace
}  // namespace china
