// The client as a whole process: command line, start-up files, signals, quit, fallbacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/base/json.h"
#include "tests/support/broker_standin.h"
#include "tests/support/client_process.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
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

// The control API's status once its port is up, within `limit`; status 0 when it never came up.
httpc::Response statusWithin(ClientProcess& c, std::chrono::milliseconds limit) {
  auto addr = c.controlAddr();
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  if (!testsupport::waitForPort(port, limit)) return {};
  return c.get("/v1/status");
}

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
  // The registration runs beside the started service: its line comes once the file holds them.
  ASSERT_TRUE(c.proc().waitForOutput(" (saved to " + c.configPath() + ")", 5s)) << c.proc().output();
  auto j = wire::Json::parse(testsupport::readFile(c.configPath()));
  EXPECT_NE(j["uid"], 0);
  EXPECT_NE(j["secret"], "");
  EXPECT_TRUE(c.proc().waitForOutput("auto-registered as uid=" + std::to_string(j["uid"].get<uint64_t>()) +
                                         " (saved to " + c.configPath() + ")", 5s))
      << c.proc().output();
  EXPECT_EQ(keysOf(testsupport::readFile(c.configPath())), kElevenKeys);
}

// A first start asks the broker for its credentials, but the broker is outside: whatever it does,
// the status and quit answer at once. Three brokers that keep the registration waiting for its
// whole 30 s: one that takes the connection and never says a word, one whose packets vanish, and
// one that answers after a minute. Each run ends another way.
TEST(Entry, ABrokerThatNeverAnswersHoldsUpNeitherStatusNorQuit) {
  testsupport::PortHolder mute;  // connections are taken by the system and never read
  ASSERT_TRUE(mute.ok());
  testsupport::SilentPort unreachable;
  testsupport::HttpServer slow([](const testsupport::HttpRequest&) {
    auto reply = testsupport::jsonReply(R"({"result":{"uid":9,"secret":"late"},"id":1})");
    reply.delay = 60s;
    return reply;
  });
  struct Case {
    const char* name;
    std::string brokerURL;
    int endSignal;  // 0: POST /v1/quit
  };
  for (const auto& k : {Case{"takes the connection, never answers", "http://" + mute.addr(), 0},
                        Case{"drops every packet", "http://" + unreachable.addr(), SIGTERM},
                        Case{"answers after a minute", slow.url(), SIGINT}}) {
    SCOPED_TRACE(k.name);
    ClientOptions o;
    o.brokerURL = k.brokerURL;
    o.waitUntilUp = false;
    ClientProcess c(o);
    // Far less than the registration's 30 s, which start-up must not wait for at all.
    auto status = statusWithin(c, 10s);
    ASSERT_EQ(status.status, 200) << c.proc().output();
    EXPECT_EQ(wire::Json::parse(status.body)["connected"]["uid"], 0);
    EXPECT_EQ(c.proc().output().find("auto-register"), std::string::npos) << c.proc().output();  // still waiting
    if (k.endSignal != 0) {
      c.proc().signal(k.endSignal);
    } else {
      EXPECT_EQ(c.post("/v1/quit").status, 200);
    }
    // The registration under way is abandoned, not waited out, and writes nothing afterwards.
    EXPECT_EQ(c.proc().wait(10s), 0) << c.proc().output();
    std::string out = c.proc().output();
    EXPECT_EQ(out.find("auto-register"), std::string::npos) << out;
    auto j = wire::Json::parse(testsupport::readFile(c.configPath()));
    EXPECT_EQ(j["uid"], 0);
    EXPECT_EQ(j["secret"], "");
    EXPECT_FALSE(std::filesystem::exists(c.configPath() + ".tmp"));
  }
}

// The broker answers the registration only after the user has changed settings through the page:
// the credentials join the configuration as it is then, in the file and in the routing engine,
// and the user's changes stay.
TEST(Entry, ALateRegistrationKeepsWhatTheUserChangedMeanwhile) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> registrations{0};
  testsupport::HttpServer broker([&](const testsupport::HttpRequest& req) {
    if (req.body.find("\"v1.register_user\"") == std::string::npos) return testsupport::textReply(404, "no");
    ++registrations;
    answered.wait_for(20s);
    return testsupport::jsonReply(R"({"result":{"uid":4242,"secret":"late-secret"},"id":1})");
  });
  struct Release {  // the broker's thread never waits past the test
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{answer};
  ClientOptions o;
  o.brokerURL = broker.url();
  o.waitUntilUp = false;
  ClientProcess c(o);
  ASSERT_EQ(statusWithin(c, 10s).status, 200) << c.proc().output();
  for (int i = 0; i < 1000 && registrations == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registrations.load(), 1) << c.proc().output();
  // While the broker holds the answer: LAN through the proxy, another DNS server, and the relay
  // network in place of "auto".
  auto mode = c.post("/v1/set_mode", R"({"allow_lan":false,"dns_upstream":"9.9.9.9"})");
  ASSERT_EQ(mode.status, 200) << mode.body;
  auto selected = c.post("/v1/select_node", R"({"id":""})");
  ASSERT_EQ(selected.status, 200) << selected.body;
  answer.set_value();
  ASSERT_TRUE(c.proc().waitForOutput("auto-registered as uid=4242 (saved to " + c.configPath() + ")", 10s))
      << c.proc().output();
  std::string text = testsupport::readFile(c.configPath());
  auto j = wire::Json::parse(text);
  EXPECT_EQ(j["uid"], 4242) << text;
  EXPECT_EQ(j["secret"], "late-secret");
  EXPECT_EQ(j["block_lan"], true) << text;
  EXPECT_EQ(j["dns_upstream"], "9.9.9.9:53");
  EXPECT_EQ(j["selected_node"], "");
  // The relay network's side holds them too.
  EXPECT_EQ(wire::Json::parse(c.get("/v1/status").body)["connected"]["uid"], 4242);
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
  testsupport::BrokerStandin broker;
  ClientOptions o;
  o.brokerURL = broker.url();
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
  // The registration's save, which comes after smart mode took over in memory, keeps "tun" too.
  ASSERT_TRUE(c.proc().waitForOutput("auto-registered as uid=", 10s)) << c.proc().output();
  auto saved = wire::Json::parse(testsupport::readFile(c.configPath()));
  EXPECT_EQ(saved["mode"], "tun");
  EXPECT_NE(saved["uid"], 0);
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
