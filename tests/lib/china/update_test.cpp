// Downloads, the rule cache and updates, against a local HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "lib/china/download.h"
#include "lib/china/rule_set.h"
#include "lib/china/update.h"
#include "lib/net/loop.h"
#include "tests/lib/china/lists.h"
#include "tests/lib/china/sources.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace china {
namespace {

using namespace std::chrono_literals;
using chinatest::Sources;
using testsupport::HttpReply;

net::Context deadlineIn(std::chrono::milliseconds d) { return net::Context::withTimeout(d); }

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> tmp;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") tmp.push_back(e.path().filename());
  return tmp;
}

struct CacheState {
  std::string domains, ips;
  std::filesystem::file_time_type domainsTime, ipsTime;
  friend bool operator==(const CacheState&, const CacheState&) = default;
};

CacheState cacheOf(const testsupport::TempDir& dir) {
  CacheState s;
  s.domains = testsupport::readFile(dir.file(kDomainCacheFile));
  s.ips = testsupport::readFile(dir.file(kIPCacheFile));
  s.domainsTime = std::filesystem::last_write_time(dir.file(kDomainCacheFile));
  s.ipsTime = std::filesystem::last_write_time(dir.file(kIPCacheFile));
  return s;
}

void setModified(const std::string& file, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Local noon of the day `days` from today.
std::time_t localNoon(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(FetchFirst, FirstGoodAnswerWins) {
  Sources src;
  src.serve("/d2", "second");
  src.serve("/d3", "third");
  auto body = fetchFirst(downloadClient(), deadlineIn(10s), {src.url("/d1"), src.url("/d2"), src.url("/d3")});
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "second");
  EXPECT_EQ(src.lastUserAgent(), "dorvinet-client");
}

TEST(FetchFirst, IgnoresProxiesOfTheEnvironment) {
  // The system proxy may be this very program: downloads always connect directly.
  Sources src;
  src.serve("/d1", "direct");
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  httpc::Client usesEnvironment;  // proves the variables above would be used
  auto viaProxy = fetchFirst(usesEnvironment, deadlineIn(10s), {src.url("/d1")});
  auto direct = fetchFirst(downloadClient(), deadlineIn(10s), {src.url("/d1")});
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_FALSE(viaProxy.ok());
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "direct");
}

TEST(FetchFirst, EveryFailureKindFallsThroughToTheLastError) {
  Sources src;
  HttpReply truncated;
  truncated.body = std::string(10000, 'x');
  truncated.truncate = true;
  src.set("/truncated", truncated);
  HttpReply slow;
  slow.body = "late";
  slow.delay = 5s;
  src.set("/slow", slow);
  HttpReply hangUp;
  hangUp.hangUp = true;
  src.set("/hangup", hangUp);
  HttpReply error;
  error.status = 500;
  error.body = "oops";
  src.set("/error", error);

  httpc::ClientOptions quick;
  quick.timeout = 500ms;
  quick.proxyMode = httpc::ProxyMode::None;
  httpc::Client client(quick);
  struct Case {
    std::string path;
    std::string want;  // the start of the error
  } cases[] = {
      {"/missing", src.url("/missing") + ": HTTP 404 <nil>"},
      {"/error", src.url("/error") + ": HTTP 500 <nil>"},
      {"/truncated", src.url("/truncated") + ": HTTP 200 "},
      {"/slow", "Get \"" + src.url("/slow") + "\": timeout"},
      {"/hangup", "Get \"" + src.url("/hangup") + "\": "},
  };
  for (const auto& c : cases) {
    auto res = fetchFirst(client, deadlineIn(10s), {c.path == "/missing" ? src.url("/error") : src.url("/missing"),
                                                    src.url(c.path)});
    ASSERT_FALSE(res.ok()) << c.path;
    EXPECT_EQ(res.error().message().rfind(c.want, 0), 0u) << res.error().message();
  }

  // A bad source does not hide a good one behind it.
  src.serve("/good", "fine");
  auto res = fetchFirst(client, deadlineIn(10s),
                        {src.url("/truncated"), src.url("/slow"), src.url("/hangup"), src.url("/good")});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(*res, "fine");
}

TEST(FetchFirst, ErrorTextsShowNoPassword) {
  Sources src;
  std::string url = src.url("/missing");
  std::string withPassword = url;
  withPassword.insert(withPassword.find("//") + 2, "mirror:hunter2@");
  std::string shown = url;
  shown.insert(shown.find("//") + 2, "mirror:xxxxx@");
  auto res = fetchFirst(downloadClient(), deadlineIn(10s), {withPassword});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), shown + ": HTTP 404 <nil>");
  std::string dead = "http://mirror:hunter2@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  res = fetchFirst(downloadClient(), deadlineIn(10s), {dead});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().find("hunter2"), std::string::npos) << res.error().message();
  EXPECT_NE(res.error().message().find("mirror:xxxxx@"), std::string::npos) << res.error().message();
}

TEST(FetchFirst, SizeCapIsSixteenMebibytes) {
  Sources src;
  src.serve("/exact", std::string(kMaxDownloadBytes, 'a'));
  src.serve("/over", std::string(kMaxDownloadBytes + 1, 'b'));
  auto exact = fetchFirst(downloadClient(), deadlineIn(30s), {src.url("/exact")});
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxDownloadBytes);
  auto over = fetchFirst(downloadClient(), deadlineIn(30s), {src.url("/over")});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), src.url("/over") + ": HTTP 200 body larger than 16777216 bytes");
}

TEST(FetchFirst, ContextEndsTheWholeWalk) {
  Sources src;
  HttpReply slow;
  slow.body = "late";
  slow.delay = 10s;
  src.set("/slow", slow);
  src.serve("/good", "fine");
  auto start = std::chrono::steady_clock::now();
  auto res = fetchFirst(downloadClient(), deadlineIn(400ms), {src.url("/slow"), src.url("/good")});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + src.url("/good") + "\": i/o timeout");
  EXPECT_TRUE(res.error().is(base::errTimeout()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  net::NetLoop loop;
  net::Context cancelled{std::nullopt, net::Event::create(loop.executor())};
  cancelled.cancel->fire();
  res = fetchFirst(downloadClient(), cancelled, {src.url("/good")});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + src.url("/good") + "\": operation was canceled");
  EXPECT_TRUE(res.error().is(base::errCanceled()));
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  std::string file = dir.file("list.txt");
  ASSERT_FALSE(writeAtomic(file, "old"));
  ASSERT_FALSE(writeAtomic(file, "new content"));
  EXPECT_EQ(testsupport::readFile(file), "new content");
  EXPECT_EQ(testsupport::fileMode(file), 0600u);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  auto err = writeAtomic(dir.file("missing/list.txt"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.file("missing/list.txt.tmp") + ": no such file or directory");

  // The rename fails (a folder is in the way): the temporary file goes too.
  std::filesystem::create_directories(dir.file("taken/inner"));
  err = writeAtomic(dir.file("taken"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + dir.file("taken.tmp") + " " + dir.file("taken") + ": ", 0), 0u)
      << err.message();
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(UpdatedToday, ComparesLocalCalendarDates) {
  testsupport::TempDir dir;
  EXPECT_FALSE(updatedToday(dir.path()));
  testsupport::writeFile(dir.file(kDomainCacheFile), "x");
  EXPECT_TRUE(updatedToday(dir.path()));
  // Last evening's update does not count for today, even just after midnight.
  std::time_t yesterday = localNoon(-1) + 11 * 3600 + 59 * 60;
  setModified(dir.file(kDomainCacheFile), yesterday);
  EXPECT_FALSE(updatedToday(dir.path()));
  setModified(dir.file(kDomainCacheFile), localNoon(0));
  EXPECT_TRUE(updatedToday(dir.path()));
}

TEST(LoadCached, ThresholdsDecide) {
  struct Case {
    int domains, ranges;
    const char* error;
  } cases[] = {
      {49999, 3000, "china: cached rules look truncated (49999 domains, 3000 ranges)"},
      {50000, 2999, "china: cached rules look truncated (50000 domains, 2999 ranges)"},
      {50000, 3000, nullptr},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file(kDomainCacheFile), chinatest::domainList(c.domains, "c"));
    testsupport::writeFile(dir.file(kIPCacheFile), chinatest::ipList(c.ranges));
    setModified(dir.file(kDomainCacheFile), 1746109800);  // 2025-05-01 14:30:00 UTC
    auto before = CurrentInfo();
    auto err = LoadCached(dir.path());
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(wire::marshal(CurrentInfo()), wire::marshal(before));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    Info info = CurrentInfo();
    EXPECT_EQ(info.Domains, 50000);
    EXPECT_EQ(info.IPRanges, 3000);
    EXPECT_EQ(info.Source, "downloaded");
    EXPECT_EQ(info.UpdatedAt.point().time_since_epoch(), std::chrono::seconds(1746109800));
    EXPECT_TRUE(IsChineseDomain("www.c49999.example.org"));
  }
}

TEST(LoadCached, MissingFileMeansNoCache) {
  testsupport::TempDir dir;
  EXPECT_EQ(LoadCached(dir.path()).message(), "china: no cached rules");
  testsupport::writeFile(dir.file(kDomainCacheFile), chinatest::domainList(50000));
  EXPECT_EQ(LoadCached(dir.path()).message(), "china: no cached rules");
}

class UpdateTest : public ::testing::Test {
 protected:
  // Serves good lists from the third domain and the second IP source.
  void serveGood(const std::string& domains, const std::string& ips) {
    src.clear();
    src.serve("/d3", domains);
    src.serve("/i2", ips);
  }

  Sources src;
  testsupport::TempDir dir;
  std::string goodDomains = chinatest::domainList(50000, "u");
  std::string goodIPs = chinatest::ipList(3000);
};

TEST_F(UpdateTest, InstallsThenReportsUnchangedAndStillRewrites) {
  std::string rulesDir = dir.file("nested/rules");  // created on the way
  serveGood(goodDomains, goodIPs);
  auto first = Update(deadlineIn(30s), rulesDir);
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(testsupport::readFile(rulesDir + "/" + kDomainCacheFile), goodDomains);
  EXPECT_EQ(testsupport::readFile(rulesDir + "/" + kIPCacheFile), goodIPs);
  EXPECT_EQ(testsupport::fileMode(rulesDir + "/" + kDomainCacheFile), 0600u);
  EXPECT_TRUE(leftovers(rulesDir).empty());
  Info installed = CurrentInfo();
  EXPECT_EQ(installed.Source, "downloaded");
  EXPECT_EQ(installed.Domains, 50000);
  EXPECT_EQ(installed.IPRanges, 3000);
  EXPECT_TRUE(IsChineseDomain("a.u123.example.org"));
  EXPECT_TRUE(updatedToday(rulesDir));

  // Same texts again: not changed, yet both files rewritten and the set installed anew.
  setModified(rulesDir + "/" + kDomainCacheFile, localNoon(-1));
  setModified(rulesDir + "/" + kIPCacheFile, localNoon(-1));
  auto second = Update(deadlineIn(30s), rulesDir);
  ASSERT_FALSE(second.error) << second.error.message();
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(updatedToday(rulesDir));
  struct stat st {};
  ASSERT_EQ(stat((rulesDir + "/" + kIPCacheFile).c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, localNoon(-1));
  EXPECT_GT(CurrentInfo().UpdatedAt.point(), installed.UpdatedAt.point());

  // A different IP list alone is a change.
  serveGood(goodDomains, chinatest::ipList(3001));
  auto third = Update(deadlineIn(30s), rulesDir);
  ASSERT_FALSE(third.error) << third.error.message();
  EXPECT_TRUE(third.changed);
  EXPECT_EQ(CurrentInfo().IPRanges, 3001);
}

TEST_F(UpdateTest, FailedDownloadsChangeNothing) {
  serveGood(goodDomains, goodIPs);
  ASSERT_FALSE(Update(deadlineIn(30s), dir.path().string()).error);
  const CacheState cache = cacheOf(dir);
  const std::string inUse = wire::marshal(CurrentInfo());

  HttpReply truncated;
  truncated.body = chinatest::domainList(60000, "t");
  truncated.truncate = true;
  HttpReply slow;
  slow.body = chinatest::domainList(50000, "s");
  slow.delay = 10s;
  HttpReply oversized;
  oversized.body = chinatest::domainList(50000, "o") + "#" + std::string(kMaxDownloadBytes, 'p') + "\n";

  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"every domain source fails", [&] { src.clear(); }, 30s,
       "china: download domains: " + src.url("/d4") + ": HTTP 404 <nil>"},
      {"every IP source fails",
       [&] {
         src.clear();
         src.serve("/d1", goodDomains);
       },
       30s, "china: download IPs: " + src.url("/i4") + ": HTTP 404 <nil>"},
      {"domain list cut short",
       [&] {
         src.clear();
         src.set("/d4", truncated);
         src.serve("/i1", goodIPs);
       },
       30s, "china: download domains: " + src.url("/d4") + ": HTTP 200 "},
      {"slow source past the deadline",
       [&] {
         src.clear();
         src.set("/d1", slow);
         src.serve("/i1", goodIPs);
       },
       500ms, "china: download domains: Get \"" + src.url("/d4") + "\": i/o timeout"},
      {"oversized domain list",
       [&] {
         src.clear();
         src.set("/d4", oversized);
         src.serve("/i1", goodIPs);
       },
       30s, "china: download domains: " + src.url("/d4") + ": HTTP 200 body larger than 16777216 bytes"},
      {"too few domains", [&] { serveGood(chinatest::domainList(49999, "f"), goodIPs); }, 30s,
       "china: downloaded rules look wrong (49999 domains, 3000 ranges), keeping current"},
      {"too few ranges", [&] { serveGood(goodDomains, chinatest::ipList(2999)); }, 30s,
       "china: downloaded rules look wrong (50000 domains, 2999 ranges), keeping current"},
  };
  for (const auto& c : cases) {
    c.setUp();
    auto res = Update(deadlineIn(c.deadline), dir.path().string());
    ASSERT_TRUE(res.error) << c.name;
    EXPECT_FALSE(res.changed) << c.name;
    EXPECT_EQ(res.error.message().rfind(c.error, 0), 0u) << c.name << ": " << res.error.message();
    EXPECT_EQ(cacheOf(dir), cache) << c.name;
    EXPECT_EQ(wire::marshal(CurrentInfo()), inUse) << c.name;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
  }
}

TEST_F(UpdateTest, IPFileThatCannotBeWrittenLeavesTheNewDomainFile) {
  testsupport::writeFile(dir.file(kDomainCacheFile), "old domains\n");
  testsupport::writeFile(dir.file(kIPCacheFile), "old ips\n");
  std::filesystem::create_directory(dir.file(std::string(kIPCacheFile) + ".tmp"));  // blocks the write
  const std::string inUse = wire::marshal(CurrentInfo());
  serveGood(goodDomains, goodIPs);
  auto res = Update(deadlineIn(30s), dir.path().string());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error.message().rfind("open " + dir.file(std::string(kIPCacheFile) + ".tmp") + ": ", 0), 0u)
      << res.error.message();
  EXPECT_EQ(testsupport::readFile(dir.file(kDomainCacheFile)), goodDomains);
  EXPECT_EQ(testsupport::readFile(dir.file(kIPCacheFile)), "old ips\n");
  EXPECT_EQ(wire::marshal(CurrentInfo()), inUse);  // not installed
}

TEST_F(UpdateTest, FolderThatCannotBeCreated) {
  testsupport::writeFile(dir.file("file"), "x");
  serveGood(goodDomains, goodIPs);
  auto res = Update(deadlineIn(30s), dir.file("file/rules"));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error.message(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(Sources, BuildSettingsUnlessTheEnvironmentSaysOtherwise) {
  unsetenv("DORVINET_RULES_DOMAIN_URLS");
  unsetenv("DORVINET_RULES_IP_URLS");
  auto domains = domainSources();
  auto ips = ipSources();
  ASSERT_EQ(domains.size(), 4u);
  ASSERT_EQ(ips.size(), 4u);
  for (const auto& u : domains) EXPECT_TRUE(u.starts_with("https://") && u.ends_with("/direct-list.txt")) << u;
  for (const auto& u : ips) EXPECT_TRUE(u.starts_with("https://") && u.ends_with("/CN-ip-cidr.txt")) << u;
  setenv("DORVINET_RULES_DOMAIN_URLS", " http://a/x , ,http://b/y", 1);
  EXPECT_EQ(domainSources(), (std::vector<std::string>{"http://a/x", "http://b/y"}));
  EXPECT_EQ(ipSources(), ips);
  unsetenv("DORVINET_RULES_DOMAIN_URLS");
}

}  // namespace
}  // namespace china
