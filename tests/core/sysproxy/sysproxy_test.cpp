// The system-proxy command sequences, checked with stand-ins of networksetup and gsettings that
// record their arguments (the real process-spawning code runs).
#include "core/sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/call_log.h"
#include "tests/support/gsettings_standin.h"
#include "tests/support/tempdir.h"

namespace {

// Puts a shell script in place of both tools by placing its own directory first in PATH, so the
// code under test spawns it as it would the real ones. Script and test talk through files in that
// directory: "listing" holds the services, "calls" the log and "answer..." the canned output. PATH
// belongs to the whole process, so only one instance should live at a time.
class FakeTools {
 public:
  explicit FakeTools(const std::string& listing) {
    testsupport::writeFile(dir_.file("listing"), listing);
    // Arguments are written one per line and each call ends with "--"; an argument "FAIL..."
    // makes the call fail, as networksetup does for a service it cannot change.
    std::string script = "#!/bin/sh\n"
                         "echo \"$(basename \"$0\")\" >> '" + dir_.file("calls") + "'\n"
                         "for a in \"$@\"; do echo \"$a\" >> '" + dir_.file("calls") + "'; done\n"
                         "echo -- >> '" + dir_.file("calls") + "'\n"
                         "if [ \"$1\" = -listallnetworkservices ]; then cat '" + dir_.file("listing") + "'; fi\n"
                         // A getter prints what answer() left for it.
                         "g='" + dir_.file("answer") + "'\"$*\"; if [ -f \"$g\" ]; then cat \"$g\"; fi\n"
                         "case \"$*\" in *FAIL*) exit 1;; esac\n"
                         "exit 0\n";
    // One script serves both names; it logs the name it was started under.
    for (const char* tool : {"networksetup", "gsettings"}) {
      testsupport::writeFile(dir_.file(tool), script);
      ::chmod(dir_.file(tool).c_str(), 0755);
    }
    oldPath_ = std::getenv("PATH");
    // The old PATH stays behind the new directory, because the script itself needs basename and
    // cat.
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  // Also undoes a PATH that a test has set itself, as ListingFailureIsReported does. This runs
  // before dir_ is destroyed, so PATH no longer names the directory by then.
  ~FakeTools() { setenv("PATH", oldPath_.c_str(), 1); }

  // Sets what a call prints when its arguments, joined by single spaces, equal args. They become
  // part of the file name: "-getwebproxy Wi-Fi" is stored as "answer-getwebproxy Wi-Fi". A slash
  // in args would therefore name a subdirectory. A call without an answer prints nothing and still
  // succeeds.
  void answer(const std::string& args, const std::string& text) { testsupport::writeFile(dir_.file("answer") + args, text); }
  // Empties the log, so that a test can look at the restoring commands without the getters of the
  // capture before them.
  void forgetCalls() { testsupport::writeFile(dir_.file("calls"), ""); }

  // Each call as "tool|arg|arg...".
  std::vector<std::string> calls() const { return testsupport::readCallLog(dir_.file("calls")); }

 private:
  testsupport::TempDir dir_;
  std::string oldPath_;
};

// Has one line of each sort the parser must tell apart: the header, an enabled service, a disabled
// one marked by an asterisk, an empty line, and a name with spaces and a slash that must stay
// whole.
const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "\n"
    "USB 10/100 LAN\n";

}  // namespace

TEST(SystemProxy, ServiceListSkipsHeaderDisabledAndEmptyLines) {
  // The first line is dropped by its position, not its wording: a plain "header" goes as well.
  EXPECT_EQ(core::parseNetworkServices("header\nWi-Fi\n*Off\n\n"), std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(core::parseNetworkServices(kListing), (std::vector<std::string>{"Wi-Fi", "USB 10/100 LAN"}));
}

// Setting lists the services once and then runs six commands for each: server and switch for
// SOCKS, web and secure web. Clearing lists them again and only turns the three switches off, so
// the servers stay. That makes 1 + 12 + 1 + 6 = 20 calls, and the disabled Bluetooth service is in
// none of them.
TEST(SystemProxy, SetAndClearForTwoServices) {
  FakeTools tools(kListing);
  ASSERT_FALSE(core::networksetupSetProxy("127.0.0.1:9909", "127.0.0.1:9910"));
  ASSERT_FALSE(core::networksetupClearProxy());
  std::vector<std::string> want = {
      "networksetup|-listallnetworkservices",
      "networksetup|-setsocksfirewallproxy|Wi-Fi|127.0.0.1|9909",
      "networksetup|-setsocksfirewallproxystate|Wi-Fi|on",
      "networksetup|-setwebproxy|Wi-Fi|127.0.0.1|9910",
      "networksetup|-setwebproxystate|Wi-Fi|on",
      "networksetup|-setsecurewebproxy|Wi-Fi|127.0.0.1|9910",
      "networksetup|-setsecurewebproxystate|Wi-Fi|on",
      "networksetup|-setsocksfirewallproxy|USB 10/100 LAN|127.0.0.1|9909",
      "networksetup|-setsocksfirewallproxystate|USB 10/100 LAN|on",
      "networksetup|-setwebproxy|USB 10/100 LAN|127.0.0.1|9910",
      "networksetup|-setwebproxystate|USB 10/100 LAN|on",
      "networksetup|-setsecurewebproxy|USB 10/100 LAN|127.0.0.1|9910",
      "networksetup|-setsecurewebproxystate|USB 10/100 LAN|on",
      "networksetup|-listallnetworkservices",
      "networksetup|-setsocksfirewallproxystate|Wi-Fi|off",
      "networksetup|-setwebproxystate|Wi-Fi|off",
      "networksetup|-setsecurewebproxystate|Wi-Fi|off",
      "networksetup|-setsocksfirewallproxystate|USB 10/100 LAN|off",
      "networksetup|-setwebproxystate|USB 10/100 LAN|off",
      "networksetup|-setsecurewebproxystate|USB 10/100 LAN|off",
  };
  // Compares the order as well as the calls: each server is set before its proxy is switched on.
  EXPECT_EQ(tools.calls(), want);
}

TEST(SystemProxy, BadAddressFailsBeforeAnyCommand) {
  FakeTools tools(kListing);
  auto err = core::networksetupSetProxy("127.0.0.1", "127.0.0.1:9910");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("bad socks addr \"127.0.0.1\": ", 0), 0u) << err.message();
  // The SOCKS address is good here, so both addresses must be checked before the first command
  // runs; otherwise SOCKS would be changed and the web proxies not.
  EXPECT_TRUE(core::networksetupSetProxy("127.0.0.1:9909", "nohost"));
  EXPECT_TRUE(tools.calls().empty());
}

// Brackets only part host and port in the address text; the tool takes the two as separate
// arguments, so "[::1]:9909" becomes ::1 and 9909.
TEST(SystemProxy, IPv6HostsGoWithoutBrackets) {
  FakeTools tools("header\nWi-Fi\n");
  ASSERT_FALSE(core::networksetupSetProxy("[::1]:9909", "[::1]:9910"));
  std::vector<std::string> want = {
      "networksetup|-listallnetworkservices",
      "networksetup|-setsocksfirewallproxy|Wi-Fi|::1|9909",
      "networksetup|-setsocksfirewallproxystate|Wi-Fi|on",
      "networksetup|-setwebproxy|Wi-Fi|::1|9910",
      "networksetup|-setwebproxystate|Wi-Fi|on",
      "networksetup|-setsecurewebproxy|Wi-Fi|::1|9910",
      "networksetup|-setsecurewebproxystate|Wi-Fi|on",
  };
  EXPECT_EQ(tools.calls(), want);
}

TEST(SystemProxy, AddressErrorsNameTheAddressAndTheCause) {
  FakeTools tools(kListing);
  // Two cases have a bad SOCKS address and one a bad HTTP address. The message names which of the
  // two it was, quotes it and then gives the cause.
  struct Case {
    std::string socks, http, want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:9910", "bad socks addr \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:9909", "127.0.0.1:9910", "bad socks addr \"::1:9909\": address ::1:9909: too many colons in address"},
      {"127.0.0.1:9909", "[::1:9910", "bad http addr \"[::1:9910\": address [::1:9910: missing ']' in address"},
  };
  // Both back ends must give the same text for the same bad address, and neither may have started
  // a tool by the end.
  for (const auto& c : cases) {
    auto viaNetworksetup = core::networksetupSetProxy(c.socks, c.http);
    ASSERT_TRUE(viaNetworksetup) << c.want;
    EXPECT_EQ(viaNetworksetup.message(), c.want);
    auto viaGsettings = core::gsettingsSetProxy(c.socks, c.http);
    ASSERT_TRUE(viaGsettings) << c.want;
    EXPECT_EQ(viaGsettings.message(), c.want);
  }
  EXPECT_TRUE(tools.calls().empty());
}

TEST(SystemProxy, AFailingServiceDoesNotStopTheOthers) {
  // The name FAIL-net makes each command that carries it exit with 1, while the listing, which has
  // no service argument, succeeds.
  FakeTools tools("header\nFAIL-net\nWi-Fi\n");
  auto err = core::networksetupClearProxy();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 1");
  // Each of the two services gets its three switch commands although those for the first one fail;
  // the error is still returned at the end.
  EXPECT_EQ(tools.calls().size(), 1u + 6u);  // the listing, then three commands per service
}

TEST(SystemProxy, ListingFailureIsReported) {
  FakeTools tools("ignored\n");
  // With no tool to be found the listing itself fails. The error must name the command, since no
  // service has been reached yet.
  setenv("PATH", "/nonexistent", 1);
  auto err = core::networksetupClearProxy();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("networksetup -listallnetworkservices: ", 0), 0u) << err.message();
}

// The second address serves both http and https, and its brackets are dropped here too. The mode
// is written after the hosts and ports, so the desktop does not switch to manual while they are
// half set. Clearing touches the mode alone and leaves the servers in place.
TEST(SystemProxy, GnomeSettings) {
  FakeTools tools("");
  ASSERT_FALSE(core::gsettingsSetProxy("127.0.0.1:9909", "[::1]:9910"));
  ASSERT_FALSE(core::gsettingsClearProxy());
  std::vector<std::string> want = {
      "gsettings|set|org.gnome.system.proxy.socks|host|127.0.0.1",
      "gsettings|set|org.gnome.system.proxy.socks|port|9909",
      "gsettings|set|org.gnome.system.proxy.http|host|::1",
      "gsettings|set|org.gnome.system.proxy.http|port|9910",
      "gsettings|set|org.gnome.system.proxy.https|host|::1",
      "gsettings|set|org.gnome.system.proxy.https|port|9910",
      "gsettings|set|org.gnome.system.proxy|mode|manual",
      "gsettings|set|org.gnome.system.proxy|mode|none",
  };
  EXPECT_EQ(tools.calls(), want);
}

// What was there before our first change is captured and put back as it was: a service's web
// proxy on, the others off with their servers kept.
TEST(SystemProxy, NetworksetupStateCapturedAndPutBack) {
  // Only two getters have an answer. The others print nothing, which must be captured as a proxy
  // that is off and has no server.
  FakeTools tools(kListing);
  tools.answer("-getwebproxy Wi-Fi", "Enabled: Yes\nServer: proxy.corp.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
  tools.answer("-getsocksfirewallproxy Wi-Fi", "Enabled: No\nServer: 10.0.0.9\nPort: 1080\n");
  auto snapshot = core::networksetupCapture();
  ASSERT_TRUE(snapshot.is_object());
  tools.forgetCalls();
  ASSERT_FALSE(core::restoreSystemProxy(snapshot));
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "networksetup|-setsocksfirewallproxy|Wi-Fi|10.0.0.9|1080",
                               "networksetup|-setsocksfirewallproxystate|Wi-Fi|off",
                               "networksetup|-setwebproxy|Wi-Fi|proxy.corp.example|3128",
                               "networksetup|-setwebproxystate|Wi-Fi|on",
                               "networksetup|-setsecurewebproxystate|Wi-Fi|off",
                               "networksetup|-setsocksfirewallproxystate|USB 10/100 LAN|off",
                               "networksetup|-setwebproxystate|USB 10/100 LAN|off",
                               "networksetup|-setsecurewebproxystate|USB 10/100 LAN|off",
                           }));
}

// Values go back in the form in which gsettings printed them, quotes included but without the line
// end. The mode is answered first here, yet must be written last, after the host and port it puts
// into force.
TEST(SystemProxy, GnomeStateCapturedAndPutBackModeLast) {
  FakeTools tools(kListing);
  tools.answer("get org.gnome.system.proxy mode", "'manual'\n");
  tools.answer("get org.gnome.system.proxy.http host", "'proxy.corp.example'\n");
  tools.answer("get org.gnome.system.proxy.http port", "3128\n");
  auto snapshot = core::gsettingsCapture();
  tools.forgetCalls();
  ASSERT_FALSE(core::restoreSystemProxy(snapshot));
  // Keys that printed nothing are not "put back" as empty values.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "gsettings|set|org.gnome.system.proxy.http|host|'proxy.corp.example'",
                               "gsettings|set|org.gnome.system.proxy.http|port|3128",
                               "gsettings|set|org.gnome.system.proxy|mode|'manual'",
                           }));
  EXPECT_FALSE(core::restoreSystemProxy(nullptr));  // nothing captured: nothing to do
  // Still the three calls from before: restoring a null snapshot ran no command.
  EXPECT_EQ(tools.calls().size(), 3u);
}

// A setting the user changes while ours are in place is theirs from then on: putting the record
// back leaves it as they made it, and a new record (before our settings go in again) holds it.
TEST(SystemProxy, GnomeKeysTheUserChangedSinceOursStay) {
  using Settings = std::map<std::string, std::string>;
  // A key is the schema and the key name joined by a space, as in "org.gnome.system.proxy mode";
  // values carry the quotes of gsettings.
  struct Case {
    const char* name;
    Settings change;
  } cases[] = {
      {"nothing changed", {}},
      {"a host changed", {{"org.gnome.system.proxy.http host", "'other.example'"}}},
      {"proxy switched off", {{"org.gnome.system.proxy mode", "'none'"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each case, so that one case's changes do not reach the next. Unlike
    // FakeTools it keeps what is set, so its final values can be compared.
    testsupport::GsettingsStandin desktop;
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (desktop.binDir() + ":" + oldPath).c_str(), 1);
    wire::Json before = core::gsettingsCapture();
    ASSERT_FALSE(core::gsettingsSetProxy("127.0.0.1:9909", "127.0.0.1:9910"));
    // The record holds the state before ours together with ours as read back from the desktop.
    // Both are needed: a key that still has our value can be put back, and one that differs was
    // changed by the user.
    wire::Json record = core::withOurSettings(before, core::gsettingsCapture());
    // Made after the record was taken, as a user would while our proxy is on.
    for (const auto& [key, value] : c.change) desktop.set(key, value);
    // The expected result in each case is the user's first settings with the later change on top.
    // With the host changed, for example, only that host is new and all other keys return to their
    // old values.
    Settings want = testsupport::GsettingsStandin::usersOwn();
    for (const auto& [key, value] : c.change) want[key] = value;

    // Has to come before the restore, which replaces the values of ours that this comparison looks
    // for.
    wire::Json users = core::usersSettingsSince(record, core::gsettingsCapture());
    Settings recorded;
    // Each entry is a list of schema, key and value; the first two are joined to match the form of
    // Settings.
    for (const auto& k : users["gsettings"])
      recorded[k[0].get<std::string>() + " " + k[1].get<std::string>()] = k[2].get<std::string>();
    EXPECT_EQ(recorded, want);
    EXPECT_EQ(users["gsettings"].back()[1], "mode");  // still last
    EXPECT_FALSE(core::restoreSystemProxy(record));
    // The desktop must end up with the same settings that the new record held: both paths follow
    // one rule.
    EXPECT_EQ(desktop.values(), want);
    setenv("PATH", oldPath.c_str(), 1);
  }
}

// macOS: a proxy whose server the user changed is theirs whole, its switch included; a switch
// changed alone leaves the server to put back.
TEST(SystemProxy, NetworksetupProxiesTheUserChangedSinceOursStay) {
  FakeTools tools("header\nWi-Fi\nEthernet\n");
  // Builds one entry in the form networksetupCapture returns, so that hand-made states can be
  // compared with captured ones.
  auto state = [](const char* svc, const char* kind, bool on, const char* server, const char* port) {
    return wire::Json{{"service", svc}, {"kind", kind}, {"enabled", on}, {"server", server}, {"port", port}};
  };
  // Covers a proxy that is on, proxies that are off but have a server, and proxies that are off
  // with none, since each is put back by different commands.
  wire::Json before = {
      {"networksetup",
       {state("Wi-Fi", "socksfirewallproxy", false, "10.0.0.9", "1080"),
        state("Wi-Fi", "webproxy", true, "proxy.corp.example", "3128"), state("Wi-Fi", "securewebproxy", false, "", ""),
        state("Ethernet", "socksfirewallproxy", false, "10.1.1.1", "1080"),
        state("Ethernet", "webproxy", false, "", ""), state("Ethernet", "securewebproxy", false, "", "")}}};
  wire::Json ours = {{"networksetup", wire::Json::array()}};
  // The entries must cover the same services and kinds as before, so that each has a counterpart.
  for (const char* svc : {"Wi-Fi", "Ethernet"}) {
    ours["networksetup"].push_back(state(svc, "socksfirewallproxy", true, "127.0.0.1", "9909"));
    ours["networksetup"].push_back(state(svc, "webproxy", true, "127.0.0.1", "9910"));
    ours["networksetup"].push_back(state(svc, "securewebproxy", true, "127.0.0.1", "9910"));
  }
  wire::Json record = core::withOurSettings(before, ours);
  // Now: Wi-Fi's web proxy moved to the user's new server, Ethernet's SOCKS proxy switched off.
  const std::string socksOurs = "Enabled: Yes\nServer: 127.0.0.1\nPort: 9909\n",
                    httpOurs = "Enabled: Yes\nServer: 127.0.0.1\nPort: 9910\n";
  // These answers are the state "now". Four of the six proxies are still exactly ours; the other
  // two are the user's changes.
  tools.answer("-getsocksfirewallproxy Wi-Fi", socksOurs);
  tools.answer("-getwebproxy Wi-Fi", "Enabled: Yes\nServer: other.example\nPort: 8080\n");
  tools.answer("-getsecurewebproxy Wi-Fi", httpOurs);
  tools.answer("-getsocksfirewallproxy Ethernet", "Enabled: No\nServer: 127.0.0.1\nPort: 9909\n");
  tools.answer("-getwebproxy Ethernet", httpOurs);
  tools.answer("-getsecurewebproxy Ethernet", httpOurs);

  wire::Json users = core::usersSettingsSince(record, core::networksetupCapture());
  EXPECT_EQ(
      users,
      (wire::Json{
          {"networksetup",
           {state("Wi-Fi", "socksfirewallproxy", false, "10.0.0.9", "1080"),
            state("Wi-Fi", "webproxy", true, "other.example", "8080"), state("Wi-Fi", "securewebproxy", false, "", ""),
            state("Ethernet", "socksfirewallproxy", false, "10.1.1.1", "1080"),
            state("Ethernet", "webproxy", false, "", ""), state("Ethernet", "securewebproxy", false, "", "")}}}));

  tools.forgetCalls();
  ASSERT_FALSE(core::restoreSystemProxy(record));
  std::vector<std::string> sets;
  for (const auto& call : tools.calls()) {
    // Keeps only the commands that change something; listings and getters do not count here.
    if (call.rfind("networksetup|-set", 0) == 0) sets.push_back(call);
  }
  // Wi-Fi's web proxy does not appear at all, neither server nor switch, because its server is now
  // the user's. Ethernet's SOCKS proxy gets its old server back and then "off". The proxies that
  // had no server before are only switched off, which leaves seven commands.
  EXPECT_EQ(sets, (std::vector<std::string>{
                      "networksetup|-setsocksfirewallproxy|Wi-Fi|10.0.0.9|1080",
                      "networksetup|-setsocksfirewallproxystate|Wi-Fi|off",
                      "networksetup|-setsecurewebproxystate|Wi-Fi|off",
                      "networksetup|-setsocksfirewallproxy|Ethernet|10.1.1.1|1080",
                      "networksetup|-setwebproxystate|Ethernet|off",
                      "networksetup|-setsecurewebproxystate|Ethernet|off",
                  }));
}
