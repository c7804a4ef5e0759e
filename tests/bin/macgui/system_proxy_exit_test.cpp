// The user's own system proxy across a connection, end to end: whatever ends the connection — a
// disconnect, a signal, /v1/quit, SIGKILL — the desktop's proxy settings are the user's again
// afterwards, and a client that never set them leaves them alone. GNOME's settings are a
// stand-in gsettings with memory on the client's PATH; the relay network's broker is a dead
// port, which is enough for a connect in relay mode to set the proxy.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "lib/base/json.h"
#include "tests/support/client_process.h"
#include "tests/support/gsettings_standin.h"

using namespace std::chrono_literals;

namespace {

using Settings = std::map<std::string, std::string>;

testsupport::ClientOptions clientOn(const testsupport::GsettingsStandin& desktop) {
  testsupport::ClientOptions o;
  o.extraConfig = R"("uid":7,"secret":"s7","selected_node":"")";
  const char* path = std::getenv("PATH");
  o.env["PATH"] = desktop.binDir() + ":" + (path ? path : "/usr/bin:/bin");
  return o;
}

// Connects and checks that the proxy now points at the client.
void connect(testsupport::ClientProcess& c, const testsupport::GsettingsStandin& desktop) {
  ASSERT_EQ(c.post("/v1/connect").body, "{\"ok\":true}\n") << c.proc().output();
  Settings now = desktop.values();
  ASSERT_EQ(now["org.gnome.system.proxy.socks host"], "127.0.0.1") << c.proc().output();
  ASSERT_EQ(now["org.gnome.system.proxy.http port"], c.httpAddr().substr(c.httpAddr().rfind(':') + 1));
  ASSERT_EQ(now["org.gnome.system.proxy mode"], "manual");
}

// The journal of what the client has changed; after a clean end there is none.
std::string journalOf(const testsupport::ClientProcess& c) { return c.configDir() + "/network-restore.json"; }

std::vector<std::string> setCalls(const testsupport::GsettingsStandin& desktop) {
  std::vector<std::string> out;
  for (const auto& call : desktop.calls()) {
    if (call.rfind("gsettings|set|", 0) == 0) out.push_back(call);
  }
  return out;
}

}  // namespace

TEST(SystemProxyOnExit, EveryEndGivesTheUsersOwnProxyBack) {
  for (const char* how : {"SIGINT", "SIGTERM", "quit", "disconnect", "SIGKILL"}) {
    SCOPED_TRACE(how);
    const std::string end = how;
    testsupport::GsettingsStandin desktop;
    testsupport::ClientProcess c(clientOn(desktop));
    connect(c, desktop);
    ASSERT_TRUE(std::filesystem::exists(journalOf(c)));

    if (end == "disconnect") {
      ASSERT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
    } else if (end == "quit") {
      ASSERT_EQ(c.post("/v1/quit").body, "{\"ok\":true}\n");
      EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
    } else if (end == "SIGKILL") {
      // No shut-down runs: the watcher the client left behind puts the settings back.
      c.proc().signal(SIGKILL);
      ASSERT_TRUE(c.proc().waitForOutput("recovery: system proxy put back", 20s)) << c.proc().output();
      for (int i = 0; i < 100 && std::filesystem::exists(journalOf(c)); ++i) std::this_thread::sleep_for(50ms);
    } else {
      c.proc().signal(end == "SIGINT" ? SIGINT : SIGTERM);
      EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
    }
    EXPECT_EQ(desktop.values(), testsupport::GsettingsStandin::usersOwn()) << c.proc().output();
    EXPECT_FALSE(std::filesystem::exists(journalOf(c)));
  }
}

// The proxy settings are the user's: a client that never set them changes none of them, neither
// when asked to disconnect nor when it ends.
TEST(SystemProxyOnExit, AClientThatNeverSetTheProxyLeavesItAlone) {
  for (const char* how : {"SIGINT", "quit"}) {
    SCOPED_TRACE(how);
    testsupport::GsettingsStandin desktop;
    testsupport::ClientProcess c(clientOn(desktop));
    ASSERT_EQ(c.post("/v1/disconnect").body, "{\"ok\":true}\n");
    if (std::string(how) == "quit")
      ASSERT_EQ(c.post("/v1/quit").body, "{\"ok\":true}\n");
    else
      c.proc().signal(SIGINT);
    EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
    EXPECT_EQ(setCalls(desktop), std::vector<std::string>{}) << c.proc().output();
    EXPECT_EQ(desktop.values(), testsupport::GsettingsStandin::usersOwn());
  }
}

// A setting the user changes while connected is theirs from then on: what comes back at the end
// is the user's latest choice, also when the client has set its proxy again since (a mode request
// while connected does), and every setting that still points at the client is put back.
TEST(SystemProxyOnExit, ChangesTheUserMadeWhileConnectedStay) {
  struct Case {
    const char* name;
    bool setAgain;
  } cases[] = {{"changed while connected", false}, {"changed, then the client's proxy set again", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::GsettingsStandin desktop;
    testsupport::ClientProcess c(clientOn(desktop));
    connect(c, desktop);
    desktop.set("org.gnome.system.proxy.http host", "'other.example'");
    if (tc.setAgain) {
      auto reply = c.post("/v1/set_mode", R"({"mode":"socks"})").body;
      ASSERT_EQ(wire::Json::parse(reply)["ok"], true) << reply;
      ASSERT_EQ(desktop.values()["org.gnome.system.proxy.http host"], "127.0.0.1");
    }
    c.proc().signal(SIGINT);
    EXPECT_EQ(c.proc().wait(30s), 0) << c.proc().output();
    Settings want = testsupport::GsettingsStandin::usersOwn();
    want["org.gnome.system.proxy.http host"] = "'other.example'";
    EXPECT_EQ(desktop.values(), want) << c.proc().output();
  }
}
