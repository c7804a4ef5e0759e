# cmake -DDV_REPO=checkout -DWORK=scratch-folder -DGENERATOR=Ninja -P check_layers_test.cmake
# Runs cmake/check_layers.cmake on made-up trees and graphs, then builds the check of a small
# project whose graph cmake/layers.cmake derives from its targets. Fails listing every case
# whose outcome differs from the one expected.
cmake_minimum_required(VERSION 3.25)
set(checker ${DV_REPO}/cmake/check_layers.cmake)
file(REMOVE_RECURSE ${WORK})
set(failures "")

# graph_text(OUT SPEC...): each SPEC is "AREA: USED-AREA..." (the area's folder is its name);
# "AREA*:" makes the folder recursive, "AREA@FOLDER:" gives it another folder, "AREA=FILE:"
# makes an area of the one file FILE.
function(graph_text out)
  set(areas "")
  set(text "")
  foreach(spec IN LISTS ARGN)
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${spec}")
    set(head ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" uses)
    string(REPLACE " " ";" uses "${uses}")
    set(folder ${head})
    set(recursive FALSE)
    set(files "")
    if(head MATCHES "^(.*)\\*$")
      set(head ${CMAKE_MATCH_1})
      set(folder ${head})
      set(recursive TRUE)
    elseif(head MATCHES "^(.*)@(.*)$")
      set(head ${CMAKE_MATCH_1})
      set(folder ${CMAKE_MATCH_2})
    elseif(head MATCHES "^(.*)=(.*)$")
      set(head ${CMAKE_MATCH_1})
      set(folder "")
      set(files ${CMAKE_MATCH_2})
    endif()
    list(APPEND areas ${head})
    string(APPEND text "set(DV_AREA_FOLDER_${head} \"${folder}\")\nset(DV_AREA_RECURSIVE_${head} ${recursive})\n"
                       "set(DV_AREA_FILES_${head} \"${files}\")\nset(DV_AREA_USES_${head} \"${uses}\")\n")
  endforeach()
  set(${out} "set(DV_AREAS \"${areas}\")\n${text}" PARENT_SCOPE)
endfunction()

# check_case(NAME EXPECT ok|"text in the error" GRAPH spec... FILES path content path content...)
function(check_case name)
  cmake_parse_arguments(C "" "EXPECT" "GRAPH;FILES" ${ARGN})
  set(tree ${WORK}/${name})
  file(MAKE_DIRECTORY ${tree})
  graph_text(graph ${C_GRAPH})
  file(WRITE ${tree}/graph.cmake "${graph}")
  set(files ${C_FILES})
  while(files)
    list(POP_FRONT files path content)
    file(WRITE ${tree}/${path} "${content}\n")
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DDV_SOURCE_DIR=${tree} -DDV_AREA_GRAPH=${tree}/graph.cmake
                          -DDV_STAMP=${tree}/stamp -P ${checker}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " out "${out}")  # the error text comes wrapped
  if(C_EXPECT STREQUAL "ok")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${tree}/stamp)
      set(failure "${name}: expected to pass, failed: ${out}")
    endif()
  elseif(rc EQUAL 0)
    set(failure "${name}: expected to fail with \"${C_EXPECT}\", passed")
  elseif(EXISTS ${tree}/stamp)
    set(failure "${name}: failed but touched the stamp")
  else()
    string(FIND "${out}" "${C_EXPECT}" at)
    if(at LESS 0)
      set(failure "${name}: expected \"${C_EXPECT}\" in: ${out}")
    endif()
  endif()
  if(failure)
    set(failures ${failures} "${failure}" PARENT_SCOPE)
  endif()
endfunction()

set(lib_core_bin "lib/a:" "core/b: lib/a" "core/c: core/b lib/a" "bin/app: core/c core/b lib/a")

check_case(clean EXPECT ok GRAPH ${lib_core_bin}
  FILES lib/a/a.h "#include <vector>" core/b/b.h "#include \"lib/a/a.h\""
        core/c/c.cpp "#include \"core/c/c.h\"\n#include \"core/b/b.h\"" core/c/c.h ""
        bin/app/main.cpp "#include \"core/c/c.h\"\n#include \"lib/a/a.h\"")
check_case(lib_includes_core EXPECT "lib/a/a.h includes core/b/b.h: area lib/a does not use core/b"
  GRAPH ${lib_core_bin} FILES lib/a/a.h "#include \"core/b/b.h\"" core/b/b.h "")
check_case(lower_area_includes_higher EXPECT "core/b/b.cpp includes core/c/c.h: area core/b does not use core/c"
  GRAPH ${lib_core_bin} FILES core/b/b.cpp "  #  include <core/c/c.h>" core/c/c.h "")
check_case(core_includes_bin EXPECT "core/c/c.h includes bin/app/flags.h: area core/c does not use bin/app"
  GRAPH ${lib_core_bin} FILES core/c/c.h "#include \"bin/app/flags.h\"" bin/app/flags.h "")
check_case(product_includes_tests EXPECT "core/b/b.cpp includes tests/support/ports.h: product code never"
  GRAPH ${lib_core_bin} FILES core/b/b.cpp "#include \"tests/support/ports.h\"")
check_case(file_in_no_area EXPECT "core/d/d.h belongs to no area"
  GRAPH ${lib_core_bin} FILES core/d/d.h "")
check_case(include_of_no_area EXPECT "core/b/b.h includes core/d/d.h, which belongs to no area"
  GRAPH ${lib_core_bin} FILES core/b/b.h "#include \"core/d/d.h\"")
check_case(cycle EXPECT "area core/b depends on itself"
  GRAPH "lib/a:" "core/b: core/c" "core/c: core/d" "core/d: core/b" FILES core/b/b.h "")
check_case(lib_uses_core EXPECT "area lib/a uses core/b: an area never depends on a higher tier"
  GRAPH "lib/a: core/b" "core/b:" FILES lib/a/a.h "")
check_case(platform_uses_core EXPECT "area platform uses core/b"
  GRAPH "platform*: core/b" "core/b:" FILES platform/linux/x.cpp "")
check_case(recursive_folder EXPECT ok
  GRAPH "lib/a:" "platform*: lib/a" FILES platform/linux/x.cpp "#include \"platform/x.h\"\n#include \"lib/a/a.h\""
        platform/x.h "" lib/a/a.h "")
check_case(not_recursive EXPECT "lib/a/detail/x.h belongs to no area"
  GRAPH "lib/a:" FILES lib/a/detail/x.h "")
# A file claimed by an area of its own, beside another area's folder: core/s.h is not core/.
check_case(file_area_kept_apart EXPECT "core/s.h includes core/svc.h: area core/s does not use core/svc"
  GRAPH "core/s=core/s:" "core/svc@core: core/s" FILES core/s.h "#include \"core/svc.h\"" core/svc.h ""
        core/s.cpp "#include \"core/s.h\"")
check_case(file_area_used EXPECT ok
  GRAPH "core/s=core/s:" "core/svc@core: core/s" FILES core/svc.h "#include \"core/s.h\"" core/s.h "")

# The graph as cmake/layers.cmake derives it from targets: a target may use what it links and,
# through those, their PUBLIC links, but not their PRIVATE ones; the build reruns the check when
# a source changes.
set(project ${WORK}/project)
file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
include(${DV_REPO}/cmake/layers.cmake)
add_library(dv_a STATIC lib/a/a.cpp)
add_library(dv_b STATIC lib/b/b.cpp)
target_link_libraries(dv_b PRIVATE dv_a)
add_library(dv_c STATIC core/c/c.cpp)
target_link_libraries(dv_c PUBLIC dv_b)
add_library(dv_all INTERFACE)
target_link_libraries(dv_all INTERFACE dv_c)
add_executable(app bin/app/main.cpp)
target_link_libraries(app PRIVATE dv_all)
dv_area(lib/a TARGET dv_a)
dv_area(lib/b TARGET dv_b)
dv_area(core/c TARGET dv_c)
dv_area(bin/app TARGET app)
dv_check_layers()
")
file(WRITE ${project}/lib/a/a.cpp "")
file(WRITE ${project}/lib/b/b.cpp "#include \"lib/a/a.h\"\n")
file(WRITE ${project}/lib/a/a.h "")
file(WRITE ${project}/core/c/c.cpp "#include \"lib/b/b.h\"\n")
file(WRITE ${project}/lib/b/b.h "")
file(WRITE ${project}/bin/app/main.cpp "#include \"core/c/c.h\"\n#include \"lib/b/b.h\"\n")
file(WRITE ${project}/core/c/c.h "")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  list(APPEND failures "project: configure failed: ${out}")
else()
  include(${project}/build/layers/area_graph.cmake)
  foreach(want "core/c=lib/b" "bin/app=core/c;lib/b" "lib/b=lib/a")
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${want}")
    if(NOT DV_AREA_USES_${CMAKE_MATCH_1} STREQUAL CMAKE_MATCH_2)
      list(JOIN DV_AREA_USES_${CMAKE_MATCH_1} " " got)
      list(APPEND failures "project: ${CMAKE_MATCH_1} uses \"${got}\", expected \"${CMAKE_MATCH_2}\"")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${project}/build --target dv_layers
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "project: the check failed on a clean tree: ${out}")
  endif()
  # lib/a is only a PRIVATE link of lib/b: core/c may not include it.
  file(WRITE ${project}/core/c/c.h "#include \"lib/a/a.h\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${project}/build --target dv_layers
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "core/c/c.h includes lib/a/a.h: area core/c does not use lib/a" at)
  if(rc EQUAL 0 OR at LESS 0)
    list(APPEND failures "project: an include of a PRIVATE link's area passed the rebuilt check: ${out}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layers check test:\n  ${text}")
endif()
message(STATUS "layers check test: every case as expected")
