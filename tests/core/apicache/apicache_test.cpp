/*
 * Exercises sealing and the on-disk API cache. Sealing is tried alone, with a context string; the
 * cache tests write a file in a temporary folder, load it and compare the record or the error.
 * Both kinds of save work on the same file and leave in place what they have no value for, so the
 * tests read back after one to see what the other left. The folder in use must be set before
 * saveAPIState, which takes no path.
 */
#include "core/apicache/apicache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/api_state.h"
#include "tests/support/tempdir.h"

using testsupport::TempDir;

namespace {
// The address is pasted into the JSON unescaped, so it must hold no quote or backslash.
void writePlain(const std::string& path, const std::string& url) {
  testsupport::writeFile(path, R"({"url":")" + url + R"(","saved_at":"x","learned_from":"direct"})");
}
}  // namespace

TEST(Gcm, SealOpenAndTamper) {
  auto sealed = core::gcmSeal("hello", "ctx");
  ASSERT_TRUE(sealed.ok());
  // 12 bytes of nonce, 5 of text and 16 of tag: 33 in all.
  EXPECT_EQ(sealed->size(), 12u + 5 + 16);
  std::string data(sealed->begin(), sealed->end());
  EXPECT_EQ(*core::gcmOpen(data, "ctx"), "hello");
  EXPECT_FALSE(core::gcmOpen(data, "other").ok());  // another context is another key
  // One flipped bit must fail authentication as a whole; no partly right text comes back.
  data[14] ^= 1;
  EXPECT_FALSE(core::gcmOpen(data, "ctx").ok());
  // 27 is one byte less than nonce and tag together (12 + 16), so even an empty text could not
  // fit.
  EXPECT_EQ(core::gcmOpen(std::string(27, 'x'), "").error().message(), "ciphertext too short");
  auto again = core::gcmSeal("hello", "ctx");
  EXPECT_NE(*again, *sealed);  // fresh nonce every time
}

TEST(APICache, LoadingCleansTheAddress) {
  TempDir dir;
  // The last case shows that cleaning is not repeated: /api/config/api loses just its final /api,
  // although the /api/config that remains would itself be cut if it were stored.
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {{"https://a.example/api/config/", "https://a.example"},
               {"https://a.example/config", "https://a.example"},
               {"https://a.example/api", "https://a.example"},
               {"https://a.example/x/api", "https://a.example/x"},
               {"https://a.example/api/config/api", "https://a.example/api/config"}};
  for (const auto& c : cases) {
    std::string path = dir.file("cache.bin");
    writePlain(path, c.stored);  // plain JSON is read too
    auto got = core::loadAPICache(path);
    ASSERT_TRUE(got.found) << c.stored << ": " << got.error.message();
    EXPECT_EQ(got.record.URL, c.want) << c.stored;
  }
}

TEST(APICache, InvalidContentIsDeleted) {
  TempDir dir;
  std::string path = dir.file("cache.bin");
  struct Case {
    // A std::string with a length, so the first entry is exactly 27 bytes of neither JSON nor a
    // sealed text. In the last entry the raw string keeps \n as JSON's escape, so the decoded
    // address contains a real line break.
    std::string content;
  } cases[] = {{std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b", 27)},
               {R"({"url":"ftp://a.example"})"},
               {R"({"url":""})"},
               {R"({"url":"https://"})"},
               {R"({"url":"https://a.example/\nx"})"}};
  for (const auto& c : cases) {
    // Written anew on each pass, because the load before it has deleted the file.
    testsupport::writeFile(path, c.content);
    auto got = core::loadAPICache(path);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.error.message(), "缓存内容无效，已删除");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The loop's last load removed the file. A missing cache is not found but gives no error, which
  // sets it apart from invalid content.
  auto missing = core::loadAPICache(path);
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.error);
}

TEST(APICache, SavesKeepTheOtherHalf) {
  TempDir dir;
  core::setConfigFolderInUse(dir.path().string());
  std::string path = core::apiCachePath();
  EXPECT_EQ(path, dir.file("cache.bin"));

  core::Config cfg;
  cfg.APIURL = "https://svc.example/api/";
  cfg.APIToken = "tok";
  cfg.APIEmail = "me@x.example";
  ASSERT_FALSE(core::saveAPIState(cfg));
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  std::string first = testsupport::readFile(path);
  EXPECT_EQ(first.find("tok"), std::string::npos);  // sealed, not plain

  // A learned address replaces url and learned_from and keeps the sign-in.
  ASSERT_FALSE(core::saveAPICache(path, "https://other.example/", "lambda"));
  auto got = core::loadAPICache(path);
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.record.URL, "https://other.example");
  EXPECT_EQ(got.record.Token, "tok");
  EXPECT_EQ(got.record.LearnedFrom, "lambda");

  // Signing out clears token and e-mail and keeps the address and its origin.
  cfg.APIURL.clear();
  cfg.APIToken.clear();
  cfg.APIEmail.clear();
  // Empty values differ in effect here: an empty APIURL does not erase the stored address, while
  // an empty token or e-mail takes its member out of the file.
  ASSERT_FALSE(core::saveAPIState(cfg));
  auto opened = core::decryptAPICache(testsupport::readFile(path));
  ASSERT_TRUE(opened.ok());
  auto j = wire::Json::parse(*opened);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this checks the order of writing as well as the set
  // of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "saved_at", "learned_from"}));
  EXPECT_EQ(j["url"], "https://other.example");
  EXPECT_EQ(j["learned_from"], "lambda");

  ASSERT_FALSE(core::saveAPIState(cfg));
  EXPECT_NE(testsupport::readFile(path), first);
}

TEST(APICache, SaveCreatesTheFolder) {
  TempDir dir;
  std::string path = dir.file("deep/er/cache.bin");
  ASSERT_FALSE(core::saveAPICache(path, "https://a.example", "direct"));
  // Looks at the outer of the two new folders, so those made along the way must be private too.
  EXPECT_EQ(testsupport::fileMode(dir.file("deep")), 0700u);
  EXPECT_TRUE(core::loadAPICache(path).found);
}

TEST(APICache, SavedAtIsRfc3339WithZone) {
  setenv("TZ", "UTC", 1);
  // The zone is process-wide and tzset makes the C library take up the new value, so it follows
  // each change of TZ.
  tzset();
  std::string utc = core::rfc3339Now();
  EXPECT_EQ(utc.size(), 20u);
  EXPECT_EQ(utc.back(), 'Z');
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::string cst = core::rfc3339Now();
  // Date, T and time fill the first 19 characters; the zone starts right after them.
  EXPECT_EQ(cst.substr(19), "+08:00");
  unsetenv("TZ");
  tzset();
}
