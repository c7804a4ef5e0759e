/*
 * Follows the configuration from its file to the running state and back. loadConfig reads or
 * creates the file, moves sign-in members into the API cache and sets the folder in use; its
 * settings seed a ConfigStore, and a Registration on that store asks the broker for a uid and
 * secret and saves them through it. Memory and file may differ on purpose, so many tests check
 * both. The folder in use, the log sink and the environment are process-wide, so registration and
 * store tests that skip loadConfig set the folder themselves.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/apicache/apicache.h"
#include "core/config/config_store.h"
#include "core/config/load.h"
#include "core/config/registration.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "tests/support/broker_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// The lines of the standard log while it lives.
class LogLines {
 public:
  LogLines() {
    // Drops the first 20 characters of a line so that tests match on the message; a shorter line
    // would make substr throw. The line break at the end is kept.
    base::stdlog().setSink([this](std::string_view line) { lines_.emplace_back(line.substr(20)); });
  }
  // The sink holds this object's address, so it must be gone before lines_ is destroyed.
  ~LogLines() { base::stdlog().setSink(nullptr); }
  bool has(const std::string& prefix) const {
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Reading takes no lock, so look at the lines once the code under test has returned and its
  // threads are joined.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;  // written under the log's own lock
};

// File access as an unprivileged user for this thread, so that permissions apply to a test run
// as root too.
class UnprivilegedFiles {
 public:
  // Leaving filesystem uid 0 makes the Linux kernel drop the thread's file-access capabilities, so
  // mode bits count. The effective uid stays 0, which is how the destructor knows that there is
  // something to put back. Without root both do nothing.
  UnprivilegedFiles() {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
  }
  ~UnprivilegedFiles() {
    if (::geteuid() == 0) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
  }
};

// The port was just found free and nothing is started on it, so a connection is normally refused
// at once and the test needs no outside broker.
std::string deadBroker() { return "http://127.0.0.1:" + std::to_string(testsupport::freePort()); }

// Returns the top-level keys in the order they stand in the text, so a comparison also catches
// members that moved.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto j = wire::Json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(Config, CleanStartWritesTheElevenKeysInOrder) {
  TempDir dir;
  std::string path = dir.file("sub/dir/dorvinet-client.json");  // folder does not exist yet
  testsupport::BrokerStandin broker;
  // Only the broker address is given; everything else starts from the defaults.
  ASSERT_EQ(base::mkdirAll(dir.file("sub/dir")), base::Error());
  testsupport::writeFile(path, "{\"broker_url\":\"" + broker.url() + "\"}");
  // Optional members such as force_exit and block_lan are not among these; they are written only
  // once set.
  const std::vector<std::string> eleven{"broker_url",   "uid",           "secret",       "socks_addr",
                                        "socks5_addr",  "http_addr",     "control_addr", "mode",
                                        "dns_upstream", "selected_node", "device_id"};
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(keysOf(testsupport::readFile(path)), eleven);  // before the registration: uid 0
  EXPECT_EQ(loaded->cfg.UID, 0u);
  // The registration the running service then makes.
  core::ConfigStore store(path, loaded->cfg, nullptr);
  core::Registration(store).ensureCredentials();
  std::string text = testsupport::readFile(path);
  // Registration changes values and must leave the set and order of the keys as they were.
  EXPECT_EQ(keysOf(text), eleven);
  EXPECT_NE(wire::Json::parse(text)["uid"], 0);
  EXPECT_EQ(text.back(), '}');  // no line break at the end
  // Fixes the two-space indentation and the single space after the colon; searches for text like
  // "mode": "tun" in other tests depend on that space.
  EXPECT_NE(text.find("\n  \"uid\": "), std::string::npos);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(loaded->dir, dir.file("sub/dir"));
  // Loading has this side effect: the file's folder becomes the one in use, and the path of the
  // API cache follows from it.
  EXPECT_EQ(core::configFolderInUse(), dir.file("sub/dir"));
}

TEST(Config, MissingFolderOfAGivenPathIsCreatedPrivate) {
  TempDir dir;
  std::string path = dir.file("new/dorvinet-client.json");
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(testsupport::fileMode(dir.file("new")), 0700u);
  // With nothing to read, the load still leaves a file of defaults behind.
  EXPECT_FALSE(testsupport::readFile(path).empty());
}

TEST(Config, ReadingKeepsDefaultsMatchesCaseAndWritesForceExitBack) {
  TempDir dir;
  std::string path = dir.file("c.json");
  testsupport::writeFile(path, "{\"MODE\":\"tun\",\"force_exit\":\"ex-1\",\"broker_url\":\"" + deadBroker() +
                                   "\",\"unknown\":{\"x\":1}}");
  // The load writes the file back, so the text read below is encoded afresh from the decoded
  // settings. A known member like force_exit survives that; "unknown" is dropped with everything
  // nested in it.
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cfg.Mode, "tun");
  EXPECT_EQ(loaded->cfg.SocksAddr, "127.0.0.1:9909");
  EXPECT_EQ(loaded->cfg.SelectedNode, "auto");
  EXPECT_EQ(loaded->cfg.UID, 0u);  // the broker was unreachable
  std::string text = testsupport::readFile(path);
  EXPECT_NE(text.find("\"force_exit\": \"ex-1\""), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_NE(text.find("\"uid\": 0"), std::string::npos);

  core::Config plain;
  EXPECT_EQ(core::encodeConfig(plain).find("force_exit"), std::string::npos);
}

TEST(Config, BadJsonStopsAndLeavesTheFileUntouched) {
  TempDir dir;
  std::string path = dir.file("c.json");
  testsupport::writeFile(path, "{\"mode\": ");
  // Parsing must fail before the write-back is reached; otherwise defaults would replace settings
  // that the user could still repair by hand.
  auto loaded = core::loadConfig(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "bad config " + path);
  EXPECT_EQ(testsupport::readFile(path), "{\"mode\": ");
}

TEST(Config, LegacyApiMembersMoveIntoTheCache) {
  TempDir dir;
  std::string path = dir.file("c.json");
  testsupport::writeFile(path, "{\"api_token\":\"tok\",\"api_email\":\"a@b.c\",\"api_url\":\"https://x.example/api\","
                               "\"broker_url\":\"" + deadBroker() + "\"}");
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cfg.APIToken, "tok");
  // The members leave the file but not the loaded settings, so the running client stays signed in
  // during the move.
  EXPECT_EQ(testsupport::readFile(path).find("api_token"), std::string::npos);
  auto cache = core::loadAPICache(dir.file("cache.bin"));
  ASSERT_TRUE(cache.found);
  EXPECT_EQ(cache.record.Token, "tok");
  EXPECT_EQ(cache.record.Email, "a@b.c");
  EXPECT_EQ(cache.record.URL, "https://x.example");
  // The next start reads the sign-in back from the cache alone.
  auto again = core::loadConfig(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cfg.APIToken, "tok");
  EXPECT_EQ(again->cfg.APIURL, "https://x.example/api");
}

TEST(Config, DefaultPathMigratesTheFormerFileName) {
  TempDir dir;
  // defaultCfgPath finds its folder through this variable. It is unset right after the call so
  // that later tests in the process do not inherit a folder that is gone.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ASSERT_EQ(base::mkdirAll(dir.file("DorvinetVPN")), base::Error());
  testsupport::writeFile(dir.file("DorvinetVPN/talvex-client.json"), "{\"mode\":\"tun\"}");
  std::string path = core::defaultCfgPath();
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(path, dir.file("DorvinetVPN/dorvinet-client.json"));
  // Still the compact text: the former file is taken over byte for byte, not decoded and encoded
  // again.
  EXPECT_EQ(testsupport::readFile(path), "{\"mode\":\"tun\"}");
  EXPECT_FALSE(std::filesystem::exists(dir.file("DorvinetVPN/talvex-client.json")));
  EXPECT_EQ(testsupport::fileMode(dir.file("DorvinetVPN")), 0700u);
}

TEST(Config, Identity) {
  for (int i = 0; i < 20; ++i) {
    std::string id = core::newDeviceID();
    // Three characters of "dv-" and 32 hexadecimal digits. The search below starts at position 3
    // because the prefix holds characters outside the digit set.
    ASSERT_EQ(id.size(), 35u);
    EXPECT_EQ(id.rfind("dv-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
  EXPECT_NE(core::newDeviceID(), core::newDeviceID());
  // "localhost" and an empty name do not tell one device from another, so both give the fixed
  // name.
  EXPECT_EQ(core::deviceNameFrom("localhost"), "mac");
  EXPECT_EQ(core::deviceNameFrom(""), "mac");
  EXPECT_EQ(core::deviceNameFrom("studio"), "studio");
}

TEST(Config, RegistrationSavesCredentialsAndIsSkippedWhenPresent) {
  TempDir dir;
  core::setConfigFolderInUse(dir.path());  // the API cache's save goes there
  testsupport::BrokerStandin broker;
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  std::string path = dir.file("c.json");
  std::vector<core::Config> pushed;  // what the routing engine was handed
  // The callback receives the configuration after a change; other tests pass nullptr, which the
  // store accepts.
  core::ConfigStore store(path, cfg, [&](const core::Config& c) { pushed.push_back(c); });
  core::Registration(store).ensureCredentials();
  auto got = store.current();
  EXPECT_NE(got.UID, 0u);
  EXPECT_NE(testsupport::readFile(path).find("\"secret\": \"" + got.Secret + "\""), std::string::npos);
  // One push with uid and secret together, so the receiver sees no state with just half of the
  // credentials.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].UID, got.UID);
  EXPECT_EQ(pushed[0].Secret, got.Secret);
  // The store now holds credentials, so this returns without asking the broker.
  core::Registration(store).ensureCredentials();
  core::Config withNode;
  withNode.BrokerURL = broker.url();
  // A direct node needs no broker credentials: registration neither asks nor saves, which is why
  // n.json must not appear.
  withNode.DirectNode.Address = "1.2.3.4";
  core::ConfigStore nodeStore(dir.file("n.json"), withNode, nullptr);
  core::Registration(nodeStore).ensureCredentials();
  // Three calls of ensureCredentials on two stores, one request in all.
  EXPECT_EQ(broker.calls("v1.register_user"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("n.json")));
}

// The broker's answer comes while the configuration changes: it goes into the configuration as
// it stands then. A change saved meanwhile stays, what is held in memory only stays out of the
// file, and credentials or a broker set meanwhile win over the answer.
TEST(Config, ALateRegistrationJoinsTheConfigurationAsItIsThen) {
  // Each case changes the store in meanwhile, while the broker's answer is held back, and then
  // looks in check at the settings in force and at the file.
  struct Case {
    const char* name;
    std::function<void(core::ConfigStore&)> meanwhile;
    std::function<void(const core::Config& inForce, const wire::Json& file)> check;
  };
  const std::vector<Case> cases = {
      {"settings saved meanwhile",
       [](core::ConfigStore& s) {
         s.change([](core::Config& c) {
           c.SelectedNode = "";
           c.BlockLAN = true;
         });
       },
       [](const core::Config& c, const wire::Json& f) {
         EXPECT_EQ(c.UID, 4242u);
         EXPECT_EQ(f["uid"], 4242);
         EXPECT_EQ(f["secret"], "late");
         // An empty selected_node must be written out, since leaving it out would read as "auto"
         // at the next start.
         EXPECT_EQ(f["selected_node"], "");
         EXPECT_EQ(f["block_lan"], true);
       }},
      {"smart mode in memory over a stored tun",
       [](core::ConfigStore& s) { s.changeInMemory([](core::Config& c) { c.Mode = "socks"; }); },
       [](const core::Config& c, const wire::Json& f) {
         EXPECT_EQ(c.Mode, "socks");
         EXPECT_EQ(c.UID, 4242u);
         // The credentials are saved on top of the stored settings, not on top of those in force,
         // or "socks" would reach the file along with the uid.
         EXPECT_EQ(f["mode"], "tun");
         EXPECT_EQ(f["uid"], 4242);
       }},
      {"credentials set meanwhile",
       [](core::ConfigStore& s) {
         s.change([](core::Config& c) {
           c.UID = 77;
           c.Secret = "mine";
         });
       },
       [](const core::Config& c, const wire::Json& f) {
         EXPECT_EQ(c.UID, 77u);
         EXPECT_EQ(f["uid"], 77);
         // The secret is checked with the uid: a mixture of 77 and "late" would belong to no
         // registration.
         EXPECT_EQ(f["secret"], "mine");
       }},
      {"another broker set meanwhile",
       [](core::ConfigStore& s) { s.change([](core::Config& c) { c.BrokerURL = "http://127.0.0.1:1"; }); },
       [](const core::Config& c, const wire::Json& f) {
         // The answer came from the broker asked first, so it is discarded once BrokerURL names
         // another.
         EXPECT_EQ(c.UID, 0u);
         EXPECT_EQ(f["uid"], 0);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    core::setConfigFolderInUse(dir.path());
    std::promise<void> letGo;
    // A shared future, because the handler keeps a copy of its own and a std::function must be
    // copyable.
    auto released = letGo.get_future().share();
    testsupport::HttpServer broker([released](const testsupport::HttpRequest&) {
      // The wait is bounded, so a test that fails before letGo is set does not block the server
      // for good.
      released.wait_for(20s);
      return testsupport::jsonReply(R"({"result":{"uid":4242,"secret":"late"},"id":1})");
    });
    core::Config cfg;
    cfg.BrokerURL = broker.url();
    cfg.Mode = "tun";
    std::string path = dir.file("c.json");
    core::ConfigStore store(path, cfg, nullptr);
    core::Registration reg(store);
    // ensureCredentials blocks until the answer arrives, so it needs a thread of its own while
    // this one changes the store.
    std::thread registering([&] { reg.ensureCredentials(); });
    while (broker.requestCount() == 0) std::this_thread::sleep_for(10ms);
    // The broker has counted the request and is holding the answer, so the change falls surely
    // between the two.
    k.meanwhile(store);
    letGo.set_value();
    // Joining first makes the store and the file final before they are checked.
    registering.join();
    k.check(store.current(), wire::Json::parse(testsupport::readFile(path)));
  }
}

// What is held in memory only stays out of the file whatever else is saved later: a stored "tun"
// that runs as smart mode without administrator rights, a node only put in place. An explicit
// change of the same setting is saved.
TEST(Config, SettingsHeldInMemoryOnlyStayOutOfTheFile) {
  TempDir dir;
  core::setConfigFolderInUse(dir.path());
  core::Config cfg;
  cfg.Mode = "tun";
  std::string path = dir.file("c.json");
  core::ConfigStore store(path, cfg, nullptr);
  // From here memory and file differ in two settings: the mode, which has a stored value to
  // protect, and the node address, which has none.
  store.changeInMemory([](core::Config& c) {
    c.Mode = "socks";
    c.DirectNode.Address = "203.0.113.9";
  });
  // An unrelated save. Writing the whole configuration in force would carry the mode and the
  // address into the file with it.
  store.change([](core::Config& c) { c.BlockLAN = true; });
  auto file = wire::Json::parse(testsupport::readFile(path));
  EXPECT_EQ(file["mode"], "tun");
  EXPECT_EQ(file["block_lan"], true);
  EXPECT_EQ(testsupport::readFile(path).find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(store.current().Mode, "socks");
  EXPECT_EQ(store.current().DirectNode.Address, "203.0.113.9");
  EXPECT_TRUE(store.current().BlockLAN);

  // "socks" is already in force, so a store that saved only differences from memory would miss
  // this. An explicit change must reach the file even when nothing changes in memory.
  store.change([](core::Config& c) { c.Mode = "socks"; });
  EXPECT_EQ(wire::Json::parse(testsupport::readFile(path))["mode"], "socks");
}

TEST(Config, AFileThatCannotBeReadStopsStartAndIsKept) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);  // the unprivileged case must reach its folder
  // Valid settings with credentials: if a failed read were taken for a missing file, defaults
  // would overwrite them and the comparisons at the end would show it.
  const std::string settings = "{\"uid\": 42, \"secret\": \"s3cret\", \"selected_node\": \"api-7\"}";
  // A folder standing where the file should be.
  std::string folder = dir.file("folder.json");
  ASSERT_EQ(base::mkdirAll(folder), base::Error());
  // A path that leads through a regular file.
  std::string plain = dir.file("plain");
  testsupport::writeFile(plain, settings);
  // A file the user may not read, in a folder anyone may write to (so that writing defaults
  // over it would succeed).
  ASSERT_EQ(base::mkdirAll(dir.file("open")), base::Error());
  ::chmod(dir.file("open").c_str(), 0777);
  std::string locked = dir.file("open/c.json");
  testsupport::writeFile(locked, settings);
  ::chmod(locked.c_str(), 0);

  struct Case {
    std::string path;
    bool unprivileged;
    std::string cause;
  } cases[] = {
      {folder, false, "is a directory"},
      {plain + "/c.json", false, "not a directory"},
      {locked, true, "permission denied"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, so a line logged by an earlier one cannot satisfy or spoil the
    // check.
    LogLines log;
    // Only a starting value, needed because the result is assigned in one of two branches and read
    // after both.
    base::Result<core::LoadedConfig> loaded = base::Error::make("not run");
    if (c.unprivileged) {
      // Lives just for the load. When the tests run as root, the checks after the block have
      // root's file access again, which reading the mode 0 file needs.
      UnprivilegedFiles asUser;
      loaded = core::loadConfig(c.path);
    } else {
      loaded = core::loadConfig(c.path);
    }
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.error().message(), "read config " + c.path + ": " + c.cause);
    EXPECT_TRUE(loaded.error().cause()) << "the read error is kept as the cause";
    // This line would mean that the read error was taken for a missing file.
    EXPECT_FALSE(log.has("no config file")) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(testsupport::readFile(plain), settings);
  EXPECT_EQ(testsupport::readFile(locked), settings);
  // No temporary file either: the load stops before any write begins.
  EXPECT_FALSE(std::filesystem::exists(locked + ".tmp"));
}

// The counterpart of the test above: absence alone is a reason to start with defaults.
TEST(Config, AMissingFileStillMeansDefaults) {
  TempDir dir;
  std::string path = dir.file("c.json");
  LogLines log;
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(log.has("no config file " + path + ", starting with defaults"));
}

TEST(Config, ASymlinkedFileIsWrittenThroughAndStaysALink) {
  TempDir dir;
  ASSERT_EQ(base::mkdirAll(dir.file("real")), base::Error());
  std::string target = dir.file("real/c.json");
  testsupport::writeFile(target, "{\"mode\":\"tun\",\"broker_url\":\"" + deadBroker() + "\"}");
  std::string link = dir.file("c.json");
  ASSERT_EQ(::symlink("real/c.json", link.c_str()), 0);  // relative to the link's folder

  auto loaded = core::loadConfig(link);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/c.json");
  std::string text = testsupport::readFile(target);
  // The load created the device id, so finding it in the target proves that the write went through
  // the link and did not replace it.
  EXPECT_NE(text.find("\"device_id\": \"" + loaded->cfg.DeviceID + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"mode\": \"tun\""), std::string::npos);
  EXPECT_EQ(testsupport::fileMode(target), 0600u);
  // Saves pass through a .tmp file. It may stay neither beside the target nor beside the link.
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(link + ".tmp"));

  // A dangling link gets its file created where it points.
  std::string dangling = dir.file("d.json");
  // This link is absolute, the one above relative, so both ways of resolving a target are covered.
  ASSERT_EQ(::symlink(dir.file("real/new.json").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(core::writeConfig(core::Config{}, dangling), base::Error());
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(testsupport::readFile(dir.file("real/new.json")), core::encodeConfig(core::Config{}));
}

TEST(Config, AFailedSaveIsLoggedWithThePathAndCause) {
  TempDir dir;
  testsupport::writeFile(dir.file("plain"), "x");
  // The parent is a regular file, so opening the temporary file fails for every user, root
  // included.
  std::string path = dir.file("plain/c.json");
  LogLines log;
  auto err = core::writeConfig(core::Config{}, path);
  ASSERT_TRUE(err);
  // Exactly one line: writeConfig logs the failure itself and also returns it. The assertion
  // guards the index below.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "save config " + path + ": open " + path + ".tmp: not a directory\n");
  EXPECT_EQ(testsupport::readFile(dir.file("plain")), "x");
}

TEST(Config, TheRelayNetworkChoiceSurvivesARestart) {
  TempDir dir;
  std::string path = dir.file("c.json");
  testsupport::writeFile(path, "{\"selected_node\":\"\",\"broker_url\":\"" + deadBroker() + "\"}");
  auto first = core::loadConfig(path);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->cfg.SelectedNode, "");
  // The empty value has to stand in the file. Were it left out, the second load would fill in
  // "auto" and the choice would be lost.
  EXPECT_NE(testsupport::readFile(path).find("\"selected_node\": \"\""), std::string::npos);
  auto again = core::loadConfig(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cfg.SelectedNode, "");
}

TEST(Config, DecodingAppliesLegacyMembersOverTheDefaults) {
  auto d = core::decodeConfig(R"({"Api_Token":"t","socks_addr":"127.0.0.1:1"})");
  ASSERT_TRUE(d.ok());
  // Set when a usable legacy member was found; the member's name is matched without regard to
  // case, like the others.
  EXPECT_TRUE(d->legacyAPI);
  EXPECT_EQ(d->cfg.APIToken, "t");
  // A token without an address is completed with the default address.
  EXPECT_EQ(d->cfg.APIURL, core::defaultAPIURL());
  EXPECT_EQ(d->cfg.SocksAddr, "127.0.0.1:1");
  // Legacy members of the wrong type are ignored; the settings still load.
  auto wrongType = core::decodeConfig(R"({"api_url":5,"mode":"tun"})");
  ASSERT_TRUE(wrongType.ok());
  // An api_url of 5 does not count as found, so it does not set the flag.
  EXPECT_FALSE(wrongType->legacyAPI);
  EXPECT_EQ(wrongType->cfg.Mode, "tun");
  EXPECT_FALSE(core::decodeConfig("[1]").ok());
  // Ordinary members are strict where legacy ones are lenient: a uid given as text fails the whole
  // decoding, as does a top level that is not an object.
  EXPECT_FALSE(core::decodeConfig(R"({"uid":"x"})").ok());
}

// What a save writes reads back as the same settings, even for members written only when not
// empty (found by fuzzing: an empty "dns_upstream" became "8.8.8.8:53" after a save and a start).
TEST(Config, EmptyMembersThatAreLeftOutReadAsTheirDefaults) {
  auto d = core::decodeConfig(R"({"dns_upstream":"","socks5_addr":"","selected_node":""})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->cfg.DnsUpstream, "8.8.8.8:53");
  EXPECT_EQ(d->cfg.Socks5Addr, "127.0.0.1:1080");
  EXPECT_EQ(d->cfg.SelectedNode, "");  // the relay network, a choice of its own
  auto again = core::decodeConfig(core::encodeConfig(d->cfg));
  ASSERT_TRUE(again.ok());
  // Comparing the encoded texts covers every member that a save writes, without listing them here.
  EXPECT_EQ(core::encodeConfig(again->cfg), core::encodeConfig(d->cfg));
}

TEST(Config, AStopAbandonsRegistrationAndLeavesTheFile) {
  // A broker that takes a minute to answer.
  testsupport::HttpServer broker([](const testsupport::HttpRequest&) {
    auto reply = testsupport::jsonReply(R"({"result":{"uid":9,"secret":"late"},"id":1})");
    // Longer than the 30 s the call may take, so uid 9 cannot arrive before the stop or the
    // timeout.
    reply.delay = 60s;
    return reply;
  });
  TempDir dir;
  core::setConfigFolderInUse(dir.path());
  std::string path = dir.file("c.json");
  std::string original = "{\"broker_url\":\"" + broker.url() + "\",\"mode\":\"tun\"}";
  testsupport::writeFile(path, original);
  // Decoded directly because loadConfig would write the file back, and the comparison with the
  // original text below could not hold.
  auto decoded = core::decodeConfig(original);
  ASSERT_TRUE(decoded.ok());
  core::ConfigStore store(path, decoded->cfg, nullptr);
  core::Registration reg(store);
  LogLines log;
  // The stop comes from a second thread, as the main one is blocked in the call, and waits for the
  // request to arrive so that it ends a call in progress and not one still to begin.
  std::thread asker([&] {
    while (broker.requestCount() == 0) std::this_thread::sleep_for(10ms);
    reg.stop();
  });
  reg.ensureCredentials();  // 30 s unless the stop ends the call
  asker.join();
  reg.ensureCredentials();  // stopped for good: no second call
  EXPECT_EQ(broker.requestCount(), 1u);
  EXPECT_EQ(store.current().UID, 0u);
  EXPECT_EQ(testsupport::readFile(path), original);
  // A stop is not a failure, so it must not be logged as one.
  EXPECT_FALSE(log.has("auto-register failed"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}
