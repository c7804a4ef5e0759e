// The version check and the site links: version texts and their order, the update check's
// answer, and the download and web-site links opened through the browser command (a stand-in
// on PATH that records its arguments), in-process against the account-service stand-in.
#include <gtest/gtest.h>

#include "core/control/links.h"
#include "core/control/version.h"
#include "tests/core/control/account_fixture.h"
#include "tests/core/control/fake_desktop.h"
#include "tests/core/control/harness.h"
#include "tests/support/account_standin.h"
#include "tests/support/ports.h"

using controltest::failure;
using controltest::Harness;
using controltest::success;
using testsupport::StandinVersionInfo;

namespace {

// Member order matters: the harness's setup function reads svc's address through this, so svc is
// built before h and destroyed after it. The two helpers return just the parsed reply; a test that
// needs the HTTP status calls h itself.
struct UpdateClient {
  controltest::FakeDesktop desktop;
  testsupport::AccountStandin svc;
  Harness h{[this](core::Config& c) { c.APIURL = svc.apiURL(); }};
  wire::Json get(const std::string& path) { return Harness::json(h.get(path)); }
  wire::Json post(const std::string& path, const std::string& body = "") { return Harness::json(h.post(path, body)); }
};

const char* kDownload = "https://dl.dorvinet.example/mac/Dorvinet-1.4.0.dmg";

}  // namespace

TEST(Version, TextsAndTheirOrder) {
  using V = core::Version;
  struct Parse {
    const char* text;
    std::optional<V> want;
  };
  // Outer white space and a single v or V are dropped, and absent parts count as 0, so "2" is
  // 2.0.0. A plus sign passes, while a minus, an inner space, an empty part, a fourth part, a
  // suffix or a number too large gives no version at all.
  for (const Parse& c : std::initializer_list<Parse>{{"1.3.0", V{1, 3, 0}},
                                                     {" V1.3.1\n", V{1, 3, 1}},
                                                     {"1.3", V{1, 3, 0}},
                                                     {"2", V{2, 0, 0}},
                                                     {"+1.+2.3", V{1, 2, 3}},
                                                     {"v", std::nullopt},
                                                     {"vv1", std::nullopt},
                                                     {"", std::nullopt},
                                                     {"1.3.0-beta", std::nullopt},
                                                     {"1.2.3.4", std::nullopt},
                                                     {"1..3", std::nullopt},
                                                     {"1.-3", std::nullopt},
                                                     {"1. 3", std::nullopt},
                                                     {"99999999999999999999", std::nullopt}}) {
    // The quotes in the message make an empty text or one with outer spaces visible when a row
    // fails.
    EXPECT_EQ(core::parseVersion(c.text), c.want) << '"' << c.text << '"';
  }
  struct Cmp {
    const char *a, *b;
    int want;
  };
  for (const Cmp& c : std::initializer_list<Cmp>{{"v1.3.1", "1.3.0", 1},
                                                 {"1.3", "1.3.0", 0},
                                                 {"1.10.0", "1.9.9", 1},
                                                 {"1.9.9", "1.10.0", -1},
                                                 {"1.3.0-beta", "1.3.0", 0},
                                                 {"1.2.3.4", "1.3.0", 0},
                                                 {"V2", "1.3.0", 1},
                                                 {"", "1.3.0", 0},
                                                 {"1.3.0", "", 0},
                                                 {"1.2.9", "1.3.0", -1}}) {
    EXPECT_EQ(core::cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Links, OnlyHttpAndHttpsWithAHostAreSafe) {
  struct Case {
    const char* url;
    bool safe;
  };
  for (const Case& c : std::initializer_list<Case>{{"http://dorvinet.example", true},
                                                   {"HTTPS://dorvinet.example/a?b=c#d", true},
                                                   {"https://127.0.0.1:8443/x", true},
                                                   {"https://", false},
                                                   {"https:///path-only", false},
                                                   {" https://dorvinet.example", false},  // not trimmed
                                                   {"dorvinet.example", false},
                                                   {"//dorvinet.example/x", false},
                                                   {"ftp://dorvinet.example/f", false},
                                                   {"file:///etc/passwd", false},
                                                   {"javascript:alert(1)", false},
                                                   {"mailto:a@dorvinet.example", false},
                                                   {"https://dorvinet.example/\nx", false},
                                                   {"", false}}) {
    EXPECT_EQ(core::safeHTTPURL(c.url), c.safe) << c.url;
  }
}

TEST(UpdateCheck, AnnouncesOnlyANewerVersionWithADownloadLink) {
  UpdateClient c;
  // The wanted values below are written against 1.3.0, in the has_update column and in the
  // "current" field, so they hold for no other build.
  if (core::currentVersion() != "1.3.0") GTEST_SKIP() << "built with another version: " << core::currentVersion();
  struct Case {
    const char* latest;
    const char* macURL;
    bool hasUpdate;
  };
  // An update needs both halves. "1.3.0-beta" does not parse, compares as 0 and so announces
  // nothing; 2.0.0 is newer but stays unannounced when its link is empty, is ftp or begins with a
  // space.
  for (const Case& t : std::initializer_list<Case>{{"v1.3.1", kDownload, true},
                                                   {"1.3", kDownload, false},
                                                   {"1.10.0", kDownload, true},
                                                   {"1.3.0-beta", kDownload, false},
                                                   {"1.2.3.4", kDownload, false},
                                                   {"V2", kDownload, true},
                                                   {"", kDownload, false},
                                                   {"1.2.0", kDownload, false},
                                                   {"2.0.0", "", false},
                                                   {"2.0.0", "ftp://dl.dorvinet.example/x.dmg", false},
                                                   {"2.0.0", " https://dl.dorvinet.example/x.dmg", false}}) {
    SCOPED_TRACE(std::string(t.latest) + " / " + t.macURL);
    // The version goes out with a space on each side and is wanted back bare, which shows the
    // trimming. The Windows link is good in every row, so a false result for 2.0.0 comes from the
    // Mac link alone.
    c.svc.setVersionInfo(StandinVersionInfo{.version = std::string(" ") + t.latest + " ",
                                            .windowsURL = "https://dl.dorvinet.example/win.exe",
                                            .macURL = t.macURL,
                                            .releaseNotes = "Fixes <b>&</b> more",
                                            .siteURL = "https://www.dorvinet.example"});
    EXPECT_EQ(c.get("/v1/update/check"), success({{"current", "1.3.0"},
                                                  {"has_update", t.hasUpdate},
                                                  {"latest", t.latest},
                                                  {"release_notes", "Fixes <b>&</b> more"},
                                                  {"site", "https://www.dorvinet.example"}}));
  }
  // Asked without a token, also when signed in.
  c.svc.addUser("ann@example.com", "secret-1");
  // The sign-in has to succeed, or the empty token checked below would prove nothing. The check is
  // then asked again, so that the last "config" call is one made while signed in.
  ASSERT_EQ(c.post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})")["ok"], true);
  c.get("/v1/update/check");
  EXPECT_EQ(c.svc.lastCall("config")->method, "GET");
  EXPECT_EQ(c.svc.lastCall("config")->token, "");
}

TEST(UpdateCheck, DocumentUnavailable) {
  UpdateClient c;
  // The service's own msg is appended to the client's prefix. Opening the site gives its fixed
  // text instead, whatever the cause.
  c.svc.setFault("config", testsupport::jsonReply(R"({"code":503,"msg":"维护中"})"));
  EXPECT_EQ(c.get("/v1/update/check"), failure("无法获取版本信息: 维护中"));
  EXPECT_EQ(c.post("/v1/update/download"), failure("无法获取版本信息: 维护中"));
  EXPECT_EQ(c.post("/v1/open_site"), failure("官网地址未配置，请联系客服"));
  // Without a msg the reply is the bare prefix, with nothing after the colon and space.
  c.svc.setFault("config", testsupport::jsonReply(R"({"code":500})"));
  EXPECT_EQ(c.get("/v1/update/check"), failure("无法获取版本信息: "));

  // A second client whose service address has a free port, where no server was started: here the
  // connection itself fails, rather than the service answering with an error code.
  Harness down(
      [](core::Config& cfg) { cfg.APIURL = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api"; });
  auto r = Harness::json(down.get("/v1/update/check"));
  // The reason comes from the network layer and its wording may vary, so the test wants the prefix
  // and then at least some text after it.
  EXPECT_EQ(r["msg"].get<std::string>().rfind("无法获取版本信息: ", 0), 0u) << r.dump();
  EXPECT_GT(r["msg"].get<std::string>().size(), std::string("无法获取版本信息: ").size());
  EXPECT_EQ(Harness::json(down.post("/v1/open_site")), failure("官网地址未配置，请联系客服"));
  EXPECT_TRUE(c.desktop.opened().empty());
}

TEST(UpdateDownload, OpensTheMacLinkWithoutComparingVersions) {
  UpdateClient c;
  // 1.0.0 is below the 1.3.0 that the check test expects of the client, yet the link still opens:
  // the download route looks at the link alone.
  c.svc.setVersionInfo(StandinVersionInfo{.version = "1.0.0", .macURL = kDownload});
  EXPECT_EQ(c.post("/v1/update/download"), success({{"opened", true}, {"url", kDownload}}));
  // The browser command runs as a process of its own, so its record may come after the reply and
  // has to be waited for.
  EXPECT_EQ(c.desktop.waitOpened(1), std::vector<std::string>{kDownload});
  EXPECT_EQ(c.h.get("/v1/update/download").status, 405);
}

TEST(UpdateDownload, NoUsableLink) {
  UpdateClient c;
  for (const char* url : {"", "ftp://dl.dorvinet.example/x.dmg", "dl.dorvinet.example/x.dmg", "https://"}) {
    SCOPED_TRACE(url);
    // With 9.0.0 on offer the version cannot be the reason for a refusal; the link is.
    c.svc.setVersionInfo(StandinVersionInfo{.version = "9.0.0", .macURL = url});
    EXPECT_EQ(c.post("/v1/update/download"), failure("暂无可用的下载地址"));
  }
  EXPECT_TRUE(c.desktop.opened().empty());
}

TEST(OpenSite, TrimsTheLinkAndRefusesOneWithoutScheme) {
  UpdateClient c;
  // The site link is trimmed before it is judged, unlike the Mac link, where a leading space is
  // enough to refuse it.
  c.svc.setVersionInfo(StandinVersionInfo{.siteURL = "  https://www.dorvinet.example/zh \n"});
  EXPECT_EQ(c.get("/v1/update/check")["data"]["site"], "https://www.dorvinet.example/zh");
  EXPECT_EQ(c.post("/v1/open_site"), success({{"opened", true}, {"url", "https://www.dorvinet.example/zh"}}));
  EXPECT_EQ(c.desktop.waitOpened(1), std::vector<std::string>{"https://www.dorvinet.example/zh"});
  EXPECT_EQ(c.h.get("/v1/open_site").status, 405);

  // A link that cannot be used is reported by the check as an empty site, the same as none at all,
  // and opening it gives the "not configured" message.
  for (const char* site : {"www.dorvinet.example", "", "file:///etc/passwd"}) {
    SCOPED_TRACE(site);
    c.svc.setVersionInfo(StandinVersionInfo{.siteURL = site});
    EXPECT_EQ(c.get("/v1/update/check")["data"]["site"], "");
    EXPECT_EQ(c.post("/v1/open_site"), failure("官网地址未配置，请联系客服"));
  }
  // The one entry is from the good link above; the three refused ones added nothing.
  EXPECT_EQ(c.desktop.opened().size(), 1u);
}

TEST(OpenSite, BrowserCommandThatCannotStart) {
  UpdateClient c;
  c.svc.setVersionInfo(StandinVersionInfo{.macURL = kDownload, .siteURL = "https://www.dorvinet.example"});
  // Copied into a string, because the pointer from getenv may no longer hold the old value after
  // setenv.
  std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  // Both requests run while PATH leads nowhere, which works because the client lives in this
  // process. PATH is put back before anything is checked, so a failing check cannot leave it
  // broken for later tests.
  auto site = c.post("/v1/open_site");
  auto download = c.post("/v1/update/download");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(site["ok"], false);
  EXPECT_EQ(site["msg"].get<std::string>().rfind("无法打开浏览器: ", 0), 0u) << site.dump();
  EXPECT_GT(site["msg"].get<std::string>().size(), std::string("无法打开浏览器: ").size());
  // The two routes must report a failed start in the same words, system reason included.
  EXPECT_EQ(download["msg"], site["msg"]);
}
