// An interrupt while the client is still starting: the process ends promptly, with status 128 +
// the signal's number, and leaves its files as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

// True once `pid` catches `sig` (its handler is installed), within `limit`.
bool catchesSignal(pid_t pid, int sig, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string configFor(const std::string& broker, const std::string& control) {
  return "{\"broker_url\":\"" + broker + "\",\"control_addr\":\"" + control + "\",\"socks_addr\":\"" +
         testsupport::freeLoopbackAddr() + "\",\"http_addr\":\"" + testsupport::freeLoopbackAddr() + "\"}";
}

}  // namespace

TEST(StartupInterrupt, AFifoAsConfigurationFile) {
  testsupport::TempDir dir;
  std::string fifo = dir.file("dorvinet-client.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", fifo});
  ASSERT_TRUE(catchesSignal(p.pid(), SIGINT, 10s)) << p.output();
  p.signal(SIGINT);
  // Opening a FIFO that nobody writes blocks for good; without a way out the wait runs out.
  EXPECT_EQ(p.wait(10s), 128 + SIGINT) << p.output();
  EXPECT_TRUE(p.waitForOutput("start-up interrupted: stopping", 1s)) << p.output();
  EXPECT_TRUE(p.waitForOutput("start-up did not stop within 1.5s: exiting", 1s)) << p.output();
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"dorvinet-client.json"});
}

TEST(StartupInterrupt, ABusyControlPort) {
  testsupport::PortHolder control;
  ASSERT_TRUE(control.ok());
  testsupport::TempDir dir;
  std::string path = dir.file("dorvinet-client.json");
  // Registered already, so start-up goes straight on to its listeners.
  std::string original = configFor("http://" + testsupport::freeLoopbackAddr(), control.addr());
  original.insert(1, "\"uid\":7,\"secret\":\"s\",\"device_id\":\"dv-00000000000000000000000000000000\",");
  testsupport::writeFile(path, original);
  Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", path});
  ASSERT_TRUE(p.waitForOutput("control API + GUI on http://" + control.addr(), 20s)) << p.output();
  p.signal(SIGTERM);
  // Listening is retried for 15 s otherwise.
  EXPECT_EQ(p.wait(10s), 128 + SIGTERM) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("start-up interrupted: stopping"), std::string::npos) << out;
  EXPECT_NE(out.find("start-up stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not stop within"), std::string::npos) << out;
}
