# Precompiled headers. Nearly every translation unit parses Boost.Asio (lib/net/asio.h),
# nlohmann/json (lib/base/json.h) and a good part of the standard library, and the tests
# GoogleTest on top: that parse was most of the cost of a small file. They are compiled once per
# build into three headers, one for the product, one for the test support libraries and one for
# the test programs (compiled with other optimisation), which every C++ target reuses
# (REUSE_FROM). Only outside headers go in, so editing a project header never rebuilds
# them, and the layering check still sees every project include.
#
# A precompiled header is used only with the flags it was made with; CMake adds -Winvalid-pch,
# so with DV_WERROR a target whose flags differ fails to build rather than silently parsing
# the headers again. Such a target sets the property DV_NO_PCH (or defines what it needs in a
# way that keeps the flags alike).
# The fuzz build (clang) goes without: it builds few files, and clang refuses a precompiled
# header made with other sanitizer flags (control_fuzz has its own).
if(DV_FUZZ)
  option(DV_PCH "Precompile the outside headers that most files include" OFF)
else()
  option(DV_PCH "Precompile the outside headers that most files include" ON)
endif()

set(DV_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
    <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <tuple> <utility> <vector>
    # lib/net/asio.h and the executors
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/write.hpp> <boost/asio/read.hpp> <boost/asio/thread_pool.hpp>
    <nlohmann/json.hpp>)
set(DV_PCH_TEST_HEADERS <gtest/gtest.h>)

# The C++ targets defined in `dir` and below.
function(_dv_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _dv_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Gives every C++ library and program the precompiled headers: the tests' to those that see
# GoogleTest's usage requirements, the product's to the rest. Call once, after every target
# exists. Uses _dv_usable_targets from cmake/layers.cmake.
function(dv_precompiled_headers)
  if(NOT DV_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(dv_pch OBJECT ${empty})
  target_link_libraries(dv_pch PRIVATE Boost::boost nlohmann_json::nlohmann_json)
  target_precompile_headers(dv_pch PRIVATE ${DV_PCH_HEADERS})
  set(donors dv_pch)
  if(TARGET GTest::gtest)
    add_library(dv_pch_test OBJECT ${empty})
    target_link_libraries(dv_pch_test PRIVATE Boost::boost nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(dv_pch_test PRIVATE ${DV_PCH_HEADERS} ${DV_PCH_TEST_HEADERS})
    list(APPEND donors dv_pch_test)
    # The test programs are compiled with their own optimisation option (tests/CMakeLists.txt).
    if(DV_TEST_OPTIMIZE)
      add_library(dv_pch_test_program OBJECT ${empty})
      target_link_libraries(dv_pch_test_program PRIVATE Boost::boost nlohmann_json::nlohmann_json GTest::gtest)
      target_compile_options(dv_pch_test_program PRIVATE ${DV_TEST_OPTIMIZE})
      target_precompile_headers(dv_pch_test_program PRIVATE ${DV_PCH_HEADERS} ${DV_PCH_TEST_HEADERS})
      list(APPEND donors dv_pch_test_program)
    endif()
  endif()

  _dv_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(skip ${t} DV_NO_PCH)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR skip
       OR t IN_LIST donors)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    set(donor dv_pch)
    if(TARGET dv_pch_test)
      _dv_usable_targets(${t} TRUE usable)
      foreach(gtest GTest::gtest GTest::GTest GTest::gtest_main GTest::Main)
        if(gtest IN_LIST usable)
          set(donor dv_pch_test)
        endif()
      endforeach()
      get_target_property(program ${t} DV_TEST_PROGRAM)
      if(program AND TARGET dv_pch_test_program)
        set(donor dv_pch_test_program)
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${donor})
  endforeach()
endfunction()
