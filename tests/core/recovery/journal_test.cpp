// The recovery journal's file: present exactly while a part is recorded, and restored at start-up
// only when the process that wrote it is gone.
#include "core/recovery/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;

TEST(RecoveryJournal, FilePresentWhileAPartIsRecorded) {
  testsupport::TempDir dir;
  const std::string path = core::recoveryJournalPath(dir.file("config.json"));
  EXPECT_EQ(path, dir.file("network-restore.json"));
  core::RecoveryJournal j(path);
  j.put(core::kJournalTun, nullptr);  // nothing to remove: still no file
  EXPECT_FALSE(std::filesystem::exists(path));
  j.put(core::kJournalSystemProxy, {{"gsettings", wire::Json::array()}});
  j.put(core::kJournalTun, {{"system", "linux"}, {"undo", wire::Json::array()}});
  auto doc = wire::parse(testsupport::readFile(path)).value();
  EXPECT_EQ(testsupport::fileMode(path), 0600u);  // it names the user's own proxy servers
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_EQ(doc["parts"].size(), 2u);
  EXPECT_EQ(j.get(core::kJournalTun)["system"], "linux");
  j.put(core::kJournalSystemProxy, nullptr);
  EXPECT_EQ(wire::parse(testsupport::readFile(path)).value()["parts"].size(), 1u);
  j.put(core::kJournalTun, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(j.get(core::kJournalTun).is_null());
}

TEST(RecoveryJournal, LeftoversOfARunningProcessAreLeftAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.file("network-restore.json");
  testsupport::Process running({"sleep", "30"});
  const std::string boot = testsupport::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
  struct Case {
    const char* name;
    std::string boot;
    bool restored;
  } cases[] = {
      {"same boot, writer running", boot, false},
      {"writer's pid from an earlier boot", "00000000-0000-0000-0000-000000000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Json doc = {{"pid", running.pid()}, {"boot", c.boot}, {"parts", {{"system_proxy", {{"gsettings", wire::Json::array()}}}}}};
    testsupport::writeFile(path, wire::dump(doc));
    core::restoreLeftovers(path);
    EXPECT_EQ(std::filesystem::exists(path), !c.restored);
  }
  // Not a journal at all: left for a person to look at.
  testsupport::writeFile(path, "{not json");
  EXPECT_FALSE(core::restoreFromJournal(path));
  EXPECT_TRUE(std::filesystem::exists(path));
}
