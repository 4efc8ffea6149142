cmake_policy(VERSION 3.20)
# Turns exboard_tests --gtest_list_tests into ctest entries (run after each link of the tests):
#   - a suite named in SPLIT (long runs, terminals, sockets, child processes) gives an entry
#     for each of its tests, so that the cores share them out;
#   - every other suite is one entry, Suite.*, one process for all its quick tests; when one
#     fails, the output (ctest --output-on-failure) names it as [  FAILED  ] Suite.Test, and
#     exboard_tests --gtest_filter='Suite.Test' runs it alone.
# Entries named in COSTS (NAME=SECONDS) are started first, the longest first, so that no long
# one is started last on two cores. The tests of the suites in NO_FAKE_STACKS run without
# ASan's fake stacks (set only in the sanitizer build; tests/CMakeLists.txt says which and why).
#
#   cmake -DEXE=... -DOUT=... -DLISTS=file -DTMPDIR=... -P ctest_entries.cmake
# where LISTS sets SPLIT (suite names), COSTS (NAME=SECONDS items) and NO_FAKE_STACKS (suite
# names).
include("${LISTS}")
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")   # the parameter's printed value
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" id)
    set(tests_${id} "")
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    string(MAKE_C_IDENTIFIER "${suite}" id)
    list(APPEND tests_${id} "${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(cost IN LISTS COSTS)
  if(cost MATCHES "^(.+)=([0-9.]+)$")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" id)
    set(cost_${id} "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(script "# Written by ctest_entries.cmake from ${EXE} --gtest_list_tests.\n")
set(env "TEST_TMPDIR=${TMPDIR}")
set(skip_regex "[[]  SKIPPED []]")   # gtest's mark of a skipped test
macro(entry name filter skips)
  string(APPEND script "add_test([=[${name}]=] [==[${EXE}]==] [=[--gtest_filter=${filter}]=])\n")
  string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES ENVIRONMENT [=[${env}]=]")
  if(suite IN_LIST NO_FAKE_STACKS)
    # Appended: a later flag in ASAN_OPTIONS wins over an earlier one.
    string(APPEND script " ENVIRONMENT_MODIFICATION [=[ASAN_OPTIONS=string_append::detect_stack_use_after_return=0]=]")
  endif()
  if(${skips})
    string(APPEND script " SKIP_REGULAR_EXPRESSION [=[${skip_regex}]=]")
  endif()
  string(MAKE_C_IDENTIFIER "${name}" cost_id)
  if(DEFINED cost_${cost_id})
    string(APPEND script " COST ${cost_${cost_id}}")
  endif()
  string(APPEND script ")\n")
endmacro()

set(count 0)
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" id)
  if(NOT tests_${id})
    continue()
  endif()
  if(suite IN_LIST SPLIT)
    foreach(test IN LISTS tests_${id})
      if(test MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
        continue()
      endif()
      entry("${suite}.${test}" "${suite}.${test}" TRUE)
      math(EXPR count "${count} + 1")
    endforeach()
  else()
    # A skipped test among passing ones leaves the entry passed; the output says which.
    entry("${suite}.*" "${suite}.*" FALSE)
    math(EXPR count "${count} + 1")
  endif()
endforeach()

file(WRITE "${OUT}" "${script}")
message(STATUS "exboard_tests: ${count} ctest entries")
