// A test program for test_main_test.cmake alone: the script picks the cases each run has with
// --gtest_filter and checks how the run ends. Probe.Fails fails whenever it runs.
#include <gtest/gtest.h>

TEST(Probe, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Fails) { ADD_FAILURE() << "failed on purpose"; }

class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_SKIP() << "skipped in SetUp, as the tests that need root do"; }
};

TEST_F(ProbeFixture, SkippedBySetUp) { ADD_FAILURE() << "SetUp skipped, the body must not run"; }
