// The client as a whole process: command line, start-up files, signals, quit, fallbacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/base/json.h"
#include "tests/support/broker_standin.h"
#include "tests/support/client_process.h"
#include "tests/support/virtual_display.h"

using namespace std::chrono_literals;
using testsupport::ClientOptions;
using testsupport::ClientProcess;
using testsupport::Process;

namespace {

std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto j = wire::Json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kElevenKeys = {"broker_url", "uid",        "secret",       "socks_addr",
                                              "socks5_addr", "http_addr", "control_addr", "mode",
                                              "dns_upstream", "selected_node", "device_id"};

}  // namespace

TEST(Entry, HelpAndUnknownOptions) {
  Process help({testsupport::buildPath("dorvinet"), "-h"});
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.output().find("do not open the web GUI at all (headless daemon)"), std::string::npos);
  Process bad({testsupport::buildPath("dorvinet"), "--bogus"});
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.output().find("flag provided but not defined: -bogus"), std::string::npos) << bad.output();
  EXPECT_NE(bad.output().find("-c string"), std::string::npos);
}

TEST(Entry, EmptyFolderGetsPrivateFolderAndElevenKeys) {
  testsupport::TempDir dir;
  std::string cfgDir = dir.file("fresh");
  std::string path = cfgDir + "/dorvinet-client.json";
  // Default ports would collide with other tests; this start only checks the files, so it is
  // stopped as soon as the file exists.
  Process p({testsupport::buildPath("dorvinet"), "--no-open", "-c", path});
  ASSERT_TRUE(p.waitForOutput("control API + GUI on", 20s)) << p.output();
  p.signal(SIGTERM);
  p.wait(10s);
  EXPECT_EQ(testsupport::fileMode(cfgDir), 0700u);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  std::string text = testsupport::readFile(path);
  auto keys = keysOf(text);
  EXPECT_EQ(keys, kElevenKeys);
}

TEST(Entry, RegistrationWithAndWithoutBroker) {
  {
    ClientProcess c;
    EXPECT_TRUE(c.proc().waitForOutput("auto-register failed: jrpc: v1.register_user: ", 5s)) << c.proc().output();
    auto j = wire::Json::parse(testsupport::readFile(c.configPath()));
    EXPECT_EQ(j["uid"], 0);
    EXPECT_EQ(j["secret"], "");
  }
  testsupport::BrokerStandin broker;
  ClientOptions o;
  o.brokerURL = broker.url();
  ClientProcess c(o);
  auto j = wire::Json::parse(testsupport::readFile(c.configPath()));
  EXPECT_NE(j["uid"], 0);
  EXPECT_NE(j["secret"], "");
  EXPECT_TRUE(c.proc().waitForOutput("auto-registered as uid=" + std::to_string(j["uid"].get<uint64_t>()) +
                                         " (saved to " + c.configPath() + ")", 5s))
      << c.proc().output();
}

TEST(Entry, BadConfigStopsWithStatusOneAndKeepsTheFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("dorvinet-client.json");
  testsupport::writeFile(path, "{not json");
  Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", path});
  EXPECT_EQ(p.wait(10s), 1);
  EXPECT_NE(p.output().find("bad config " + path), std::string::npos) << p.output();
  EXPECT_EQ(testsupport::readFile(path), "{not json");
}

TEST(Entry, SignalsEndAHeadlessClientCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    ClientProcess c;
    c.proc().signal(sig);
    EXPECT_EQ(c.proc().wait(10s), 0) << c.proc().output();
    EXPECT_NE(c.proc().output().find("shutting down: disconnecting and clearing system proxy"), std::string::npos);
  }
}

TEST(Entry, QuitRepliesThenEndsTheProcess) {
  ClientProcess c;
  auto res = c.post("/v1/quit");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(c.proc().wait(10s), 0) << c.proc().output();
}

TEST(Entry, WindowFallsBackToBrowserThenHeadlessWithoutDisplay) {
  ClientOptions o;
  o.args = {};
  o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.env = {{"PATH", "/nonexistent"}};  // no browser command either
  ClientProcess c(o);
  EXPECT_TRUE(c.proc().waitForOutput("webview unavailable; opening in default browser instead", 20s))
      << c.proc().output();
  EXPECT_TRUE(c.proc().waitForOutput("open browser failed: ", 5s)) << c.proc().output();
  EXPECT_EQ(c.get("/v1/status").status, 200);  // still serving
  c.proc().signal(SIGTERM);
  EXPECT_EQ(c.proc().wait(10s), 0);
}

TEST(Entry, BrowserWinsOverNoOpen) {
  ClientOptions o;
  o.args = {"-browser", "-no-open"};
  o.env = {{"PATH", "/nonexistent"}};
  ClientProcess c(o);
  EXPECT_TRUE(c.proc().waitForOutput("open browser failed: ", 20s)) << c.proc().output();
}

TEST(Entry, TunWithoutAdministratorStartsInSmartMode) {
  ClientOptions o;
  o.extraConfig = R"("mode":"tun")";
  // As root, run the client as an unprivileged user.
  if (::geteuid() == 0) o.runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  ClientProcess c(o);
  ASSERT_TRUE(c.proc().waitForOutput(
      "tun: not elevated, starting in smart mode (global routing needs administrator)", 20s))
      << c.proc().output();
  auto status = wire::Json::parse(c.get("/v1/status").body);
  EXPECT_EQ(status["mode"], "socks");
  EXPECT_EQ(status["elevated"], false);
  EXPECT_EQ(wire::Json::parse(testsupport::readFile(c.configPath()))["mode"], "tun");
  c.proc().signal(SIGTERM);
  EXPECT_EQ(c.proc().wait(10s), 0);
}

namespace {

// The names of the processes whose parent is `pid`.
std::vector<std::string> childNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = testsupport::readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto open = stat.find('(');
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != pid) continue;
    names.push_back(stat.substr(open + 1, close - open - 1));
  }
  return names;
}

}  // namespace

TEST(Entry, WindowUnderAVirtualDisplayShowsThePage) {
  testsupport::VirtualDisplay display;
  ClientOptions o;
  o.args = {};
  o.env = {{"DISPLAY", display.name()}};
  // The leak checker cannot walk the web engine's threads at exit (it crashes doing so).
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  ClientProcess c(o);
  // The web view runs the page in a process of its own; seeing it means the window loaded it.
  bool webProcess = false;
  for (int i = 0; i < 200 && !webProcess; ++i) {
    for (const auto& n : childNames(c.proc().pid()))
      if (n.find("WebKitWebProces") != std::string::npos) webProcess = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(webProcess) << c.proc().output();
  EXPECT_EQ(c.proc().output().find("webview unavailable"), std::string::npos);
  c.proc().signal(SIGTERM);
  EXPECT_EQ(c.proc().wait(15s), 0) << c.proc().output();
  EXPECT_NE(c.proc().output().find("shutting down: disconnecting and clearing system proxy"), std::string::npos);
}
