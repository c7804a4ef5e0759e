// The background updater: start-up from the cache, stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <ctime>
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

TEST(AutoUpdate, StartsOnSoundCachedListsAndNamesTheirDate) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file(kDomainCacheFile), chinatest::domainList(50000, "cached"));
  testsupport::writeFile(dir.file(kIPCacheFile), chinatest::ipList(3000));
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);  // 2025-05-01 14:30 local time
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file(kDomainCacheFile).c_str(), times, 0), 0);

  chinatest::LogCapture log;
  boost::asio::thread_pool pool(1);
  {
    // The first check is far away: this test is about the start.
    AutoUpdater updater =
        StartAutoUpdate(dir.path().string(), log.func(), pool.get_executor(), AutoUpdateTiming{1h, 1h, 30s});
    ASSERT_TRUE(updater.waitLoaded(10s));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"china rules: using downloaded lists (50000 domains, 3000 IP ranges, 2025-05-01 14:30)"});
    EXPECT_TRUE(IsChineseDomain("www.cached42.example.org"));
  }
  pool.join();
}

TEST(AutoUpdate, StoppingCancelsAnUpdateInFlight) {
  chinatest::Sources src;
  testsupport::HttpReply stuck;
  stuck.body = chinatest::domainList(10, "late");
  stuck.delay = 60s;
  src.set("/d1", stuck);
  testsupport::TempDir dir;
  chinatest::LogCapture log;
  boost::asio::thread_pool pool(2);
  std::chrono::steady_clock::duration stopTook{};
  {
    AutoUpdater updater =
        StartAutoUpdate(dir.path().string(), log.func(), pool.get_executor(), AutoUpdateTiming{10ms, 1h, 120s});
    for (int i = 0; i < 2000 && src.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(src.requests(), 1u);
    auto start = std::chrono::steady_clock::now();
    updater.stop();
    stopTook = std::chrono::steady_clock::now() - start;
  }
  pool.join();
  // Far less than the 60 s the source would take or the 120 s limit of the update.
  EXPECT_LT(stopTook, 10s);
  ASSERT_EQ(log.lines().size(), 1u);  // only the start-up line: a cancelled update is not a failure
  EXPECT_EQ(src.requests(), 1u);
}

TEST(AutoUpdate, DestroyingTheHandleBeforeTheFirstCheckStopsEverything) {
  chinatest::Sources src;
  testsupport::TempDir dir;
  chinatest::LogCapture log;
  boost::asio::thread_pool pool(1);
  {
    AutoUpdater updater =
        StartAutoUpdate(dir.path().string(), log.func(), pool.get_executor(), AutoUpdateTiming{200ms, 200ms, 30s});
  }
  std::this_thread::sleep_for(600ms);
  pool.join();
  EXPECT_EQ(src.requests(), 0u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace china
