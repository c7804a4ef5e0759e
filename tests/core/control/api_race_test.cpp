// Keeping the account service's address current: the account client's retry, single flight and
// the 30 s window, and what a failed race leaves alone.
#include "core/discovery/api_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/apicache/apicache.h"
#include "core/config/config.h"
#include "lib/net/loop.h"
#include "tests/core/control/account_fixture.h"
#include "tests/support/account_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

constexpr const char* kDeadAPI = "http://127.0.0.1:1/api";  // nothing listens on port 1

// An ApiRace over its own configuration and account client, racing the "direct" route only.
struct RaceSetup {
  controltest::LogCapture log;
  testsupport::TempDir dir;
  net::NetLoop loop;
  std::unique_ptr<core::ConfigStore> config;
  std::unique_ptr<core::AcctClient> acct;
  std::unique_ptr<core::ApiRace> race;
  core::ApiRaceOptions opts;

  explicit RaceSetup(const std::string& directURL, const std::string& apiURL = kDeadAPI) {
    core::setConfigFolderInUse(dir.path().string());
    core::Config cfg;
    cfg.APIURL = apiURL;
    config = std::make_unique<core::ConfigStore>(dir.file("dorvinet-client.json"), cfg, [](const core::Config&) {});
    acct = std::make_unique<core::AcctClient>(cfg.APIURL);
    opts.racer = "direct";
    opts.timeout = 5s;
    opts.cachePath = dir.file("cache.bin");
    opts.directURL = directURL;
    race = std::make_unique<core::ApiRace>(*config, *acct, loop.executor(), [this] { return opts; });
    acct->setRefresh([r = race.get()](const std::string& failed) { return r->refreshAPIBase(failed); });
  }
  ~RaceSetup() { core::setConfigFolderInUse(""); }
};

TEST(ApiRace, DeadBaseIsRetriedOnceOnTheLearnedOne) {
  testsupport::AccountStandin svc;
  // The built-in route answers with a document naming the stand-in, which answers the probe.
  HttpServer direct([&](const HttpRequest&) {
    return testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"api":")" + svc.apiURL() + R"("}})");
  });
  RaceSetup s(direct.url() + "/api/config");
  auto r = s.acct->call(false, "GET", "config", "");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(s.acct->currentBase(), svc.apiURL() + "/");
  EXPECT_EQ(s.config->current().APIURL, svc.apiURL());
  auto cached = core::loadAPICache(s.dir.file("cache.bin"));  // where the address is kept
  EXPECT_EQ(cached.record.URL, svc.url());
  EXPECT_EQ(cached.record.LearnedFrom, "direct");
  std::string line = "local-api(" + svc.url().substr(7) + ") ← 学自 direct";
  EXPECT_EQ(s.race->route(), line);
  EXPECT_EQ(s.log.with("api route: source=" + line + " learned=" + svc.apiURL() + " effective=" + svc.apiURL() +
                       " changed=true")
                .size(),
            1u);
  EXPECT_EQ(direct.requestCount(), 1u);
}

TEST(ApiRace, OneRaceForCallsFailingTogetherAndNoneWithinTheWindow) {
  HttpServer direct([](const HttpRequest&) {
    HttpReply r = testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"version":"1.0.0"}})");
    r.delay = 300ms;  // long enough for the second call to find the race running
    return r;
  });
  RaceSetup s(direct.url() + "/api/config");
  std::atomic<int> changed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] { changed += s.race->refreshAPIBase(std::string(kDeadAPI) + "/") ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(direct.requestCount(), 1u);
  EXPECT_EQ(changed.load(), 2);  // both see the new base
  EXPECT_EQ(s.acct->currentBase(), direct.url() + "/api/");
  EXPECT_EQ(s.race->route(), "direct");

  // Within 30 s of the end of that race: no race, and the base has not moved since this failure.
  EXPECT_FALSE(s.race->refreshAPIBase(s.acct->currentBase()));
  EXPECT_EQ(direct.requestCount(), 1u);
}

TEST(ApiRace, AFailedRaceChangesNothing) {
  HttpServer direct([](const HttpRequest&) {
    return testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"version":"1.0.0"}})");
  });
  RaceSetup s(direct.url() + "/api/config");
  s.race->runAPIRace();
  ASSERT_EQ(s.race->route(), "direct");
  std::string base = s.acct->currentBase();

  s.opts.directURL = std::string(kDeadAPI) + "/config";
  auto out = s.race->runAPIRace();
  EXPECT_TRUE(out.base.empty());
  EXPECT_EQ(s.race->route(), "direct");
  EXPECT_EQ(s.acct->currentBase(), base);
  EXPECT_EQ(s.config->current().APIURL + "/", base);
  EXPECT_EQ(s.log.with("api 竞速失败，沿用当前地址 " + base + ": Get \"" + kDeadAPI + "/config\": ").size(), 1u);
}

}  // namespace
