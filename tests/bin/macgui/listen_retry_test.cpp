// Start-up while the control port is taken by something else.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Only the control port is given by the caller; the other three addresses are free ones, so that
// nothing else clashes. The file lies in dir, which therefore has to outlive the client reading
// it.
std::string configWithControlPort(testsupport::TempDir& dir, uint16_t port) {
  std::string path = dir.file("dorvinet-client.json");
  testsupport::writeFile(path, "{\"broker_url\":\"http://" + testsupport::freeLoopbackAddr() +
                                   "\",\"control_addr\":\"127.0.0.1:" + std::to_string(port) +
                                   "\",\"socks_addr\":\"" + testsupport::freeLoopbackAddr() + "\",\"http_addr\":\"" +
                                   testsupport::freeLoopbackAddr() + "\"}");
  return path;
}

}  // namespace

TEST(ListenRetry, PortFreedAfterTenSecondsIsTaken) {
  testsupport::TempDir dir;
  testsupport::PortHolder holder;
  ASSERT_TRUE(holder.ok());
  uint16_t port = holder.port();
  auto start = std::chrono::steady_clock::now();
  // Declared last and so destroyed first, while the folder and the holder still exist.
  testsupport::Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", configWithControlPort(dir, port)});
  std::this_thread::sleep_for(10s);
  // Until this release the client cannot bind the port, so it has to come before the wait below.
  holder.release();
  ASSERT_TRUE(testsupport::waitForPort(port, 10s)) << p.output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(p.running());
  // However close to the end of start-up the signal lands, the service is up: a normal shut-down.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.output();
}

TEST(ListenRetry, PortBusyForLongerEndsWithStatusOne) {
  testsupport::TempDir dir;
  testsupport::PortHolder holder;
  ASSERT_TRUE(holder.ok());
  uint16_t port = holder.port();
  testsupport::Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", configWithControlPort(dir, port)});
  // The holder keeps the port to the end of the test. Listening is retried for 15 s, so 25 s
  // leaves 10 s to spare.
  auto status = p.wait(25s);
  // An empty result means the client was still running at the limit, and there would be no status
  // to read.
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 1);
  // Matches up to the colon after the address and leaves the system's reason open.
  EXPECT_NE(p.output().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << p.output();
}
