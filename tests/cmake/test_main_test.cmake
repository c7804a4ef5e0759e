# cmake -DPROBE=test_main_probe -DSKIPPED=77 -P test_main_test.cmake
# How a test program built with the test programs' main (tests/support/test_main.cpp) ends, for
# the mixes of outcomes a run can have: only skips end with SKIPPED (CTest's SKIP_RETURN_CODE),
# a failure wins over skips, and a pass among skips is a pass. Fails listing every mix whose
# status differs from the one expected.
cmake_minimum_required(VERSION 3.25)
set(failures "")
foreach(c "Probe.Skips=${SKIPPED}" "ProbeFixture.*=${SKIPPED}" "Probe.Skips:ProbeFixture.*=${SKIPPED}"
          "Probe.Skips:Probe.Passes=0" "Probe.Passes=0" "Probe.Skips:Probe.Fails=1" "Probe.Fails=1")
  string(REGEX MATCH "^(.*)=([0-9]+)$" _ "${c}")
  set(filter ${CMAKE_MATCH_1})
  set(want ${CMAKE_MATCH_2})
  execute_process(COMMAND ${PROBE} --gtest_filter=${filter} RESULT_VARIABLE got OUTPUT_QUIET ERROR_QUIET)
  if(NOT got STREQUAL want)
    list(APPEND failures "${filter}: status ${got}, want ${want}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "test programs' main:\n  ${text}")
endif()
