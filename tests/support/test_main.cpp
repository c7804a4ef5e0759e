// The main of every test program (dv_test): GoogleTest's own, except for a run in which every
// test that ran was skipped (GTEST_SKIP: a test that needs root run without it) and none failed.
// GoogleTest ends such a run with status 0, which CTest would report as passed; it ends with
// kSkippedExit instead, the SKIP_RETURN_CODE of every dv_test (DV_TEST_SKIPPED_EXIT in
// tests/CMakeLists.txt; tests/cmake/test_main_test.cmake checks that the two agree), and CTest
// reports the test as skipped. A run that passed some tests and skipped others still passes: its
// skips are listed in its output.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExit = 77;
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return kSkippedExit;
  return status;
}
