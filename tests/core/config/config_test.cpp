#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/apicache/apicache.h"
#include "core/config/load.h"
#include "lib/base/files.h"
#include "tests/support/broker_standin.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

using testsupport::TempDir;

namespace {

std::string deadBroker() { return "http://127.0.0.1:" + std::to_string(testsupport::freePort()); }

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
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::string text = testsupport::readFile(path);
  EXPECT_EQ(keysOf(text), (std::vector<std::string>{"broker_url", "uid", "secret", "socks_addr", "socks5_addr",
                                                    "http_addr", "control_addr", "mode", "dns_upstream",
                                                    "selected_node", "device_id"}));
  EXPECT_NE(loaded->cfg.UID, 0u);
  EXPECT_EQ(text.back(), '}');  // no line break at the end
  EXPECT_NE(text.find("\n  \"uid\": "), std::string::npos);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(loaded->dir, dir.file("sub/dir"));
  EXPECT_EQ(core::configFolderInUse(), dir.file("sub/dir"));
}

TEST(Config, MissingFolderOfAGivenPathIsCreatedPrivate) {
  TempDir dir;
  std::string path = dir.file("new/dorvinet-client.json");
  auto loaded = core::loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(testsupport::fileMode(dir.file("new")), 0700u);
  EXPECT_FALSE(testsupport::readFile(path).empty());
}

TEST(Config, ReadingKeepsDefaultsMatchesCaseAndWritesForceExitBack) {
  TempDir dir;
  std::string path = dir.file("c.json");
  testsupport::writeFile(path, "{\"MODE\":\"tun\",\"force_exit\":\"ex-1\",\"broker_url\":\"" + deadBroker() +
                                   "\",\"unknown\":{\"x\":1}}");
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
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ASSERT_EQ(base::mkdirAll(dir.file("DorvinetVPN")), base::Error());
  testsupport::writeFile(dir.file("DorvinetVPN/talvex-client.json"), "{\"mode\":\"tun\"}");
  std::string path = core::defaultCfgPath();
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(path, dir.file("DorvinetVPN/dorvinet-client.json"));
  EXPECT_EQ(testsupport::readFile(path), "{\"mode\":\"tun\"}");
  EXPECT_FALSE(std::filesystem::exists(dir.file("DorvinetVPN/talvex-client.json")));
  EXPECT_EQ(testsupport::fileMode(dir.file("DorvinetVPN")), 0700u);
}

TEST(Config, Identity) {
  for (int i = 0; i < 20; ++i) {
    std::string id = core::newDeviceID();
    ASSERT_EQ(id.size(), 35u);
    EXPECT_EQ(id.rfind("dv-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
  EXPECT_NE(core::newDeviceID(), core::newDeviceID());
  EXPECT_EQ(core::deviceNameFrom("localhost"), "mac");
  EXPECT_EQ(core::deviceNameFrom(""), "mac");
  EXPECT_EQ(core::deviceNameFrom("studio"), "studio");
}

TEST(Config, RegistrationSavesCredentialsAndIsSkippedWhenPresent) {
  TempDir dir;
  testsupport::BrokerStandin broker;
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  std::string path = dir.file("c.json");
  core::ensureCredentials(cfg, path);
  EXPECT_NE(cfg.UID, 0u);
  EXPECT_NE(testsupport::readFile(path).find("\"secret\": \"" + cfg.Secret + "\""), std::string::npos);
  core::ensureCredentials(cfg, path);
  core::Config withNode;
  withNode.BrokerURL = broker.url();
  withNode.DirectNode.Address = "1.2.3.4";
  core::ensureCredentials(withNode, path);
  EXPECT_EQ(broker.calls("v1.register_user"), 1);
}
