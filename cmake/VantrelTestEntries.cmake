# CTest entries of a GoogleTest program, a test suite to an entry.
#
#   vantrel_test_entries(<target> [CASES_PER_ENTRY <n>] [TIMEOUT <seconds>]
#                        [CASE_SUITES <suite>...] [ENVIRONMENT <var=value>...])
#
# Each case as its own CTest entry starts the sanitized test program once per
# case (half a second of loading and leak checking each, before the case's own
# work), which over two thousand cases is a large part of a test run. Here
# each suite becomes one entry that runs the suite's cases in one process
# (--gtest_filter=Suite.*); a suite of more than CASES_PER_ENTRY cases (16)
# is cut into entries Suite.part1, Suite.part2, ... of at most that many
# cases. The run's per-entry timeout (./dev.sh: 300 s) is meant for one case,
# so an entry of N cases carries its own: 300 + 60 * N seconds. Its COST is
# N, so a run without earlier timings starts the big entries first.
# A failing entry's output names the failing cases as GoogleTest prints
# them; the entries carry the program's name as their label
# (ctest -L <target>).
#
# The suites named in CASE_SUITES keep a process, and an entry, per case:
# their cases rely on a fresh process (a process writes at most three crash
# reports, and some suites provoke one in every case).
#
# With TIMEOUT (a program whose cases each need long), every case stays its
# own entry with that timeout, as gtest_discover_tests gives them. The
# option VANTREL_TEST_ENTRY_PER_CASE gives every program per-case entries
# (ctest -R Suite.Case) when a developer wants them.
#
# The cases are listed after the program is built (a post-build step), as
# gtest_discover_tests does.

option(VANTREL_TEST_ENTRY_PER_CASE "One CTest entry per GoogleTest case instead of per suite" OFF)

set(_VANTREL_TEST_ENTRIES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VantrelTestEntriesAdd.cmake")

function(vantrel_test_entries target)
  cmake_parse_arguments(ARG "" "CASES_PER_ENTRY;TIMEOUT" "ENVIRONMENT;CASE_SUITES" ${ARGN})
  if(NOT ARG_CASES_PER_ENTRY)
    set(ARG_CASES_PER_ENTRY 16)
  endif()
  set(per_case OFF)
  if(ARG_TIMEOUT OR VANTREL_TEST_ENTRY_PER_CASE)
    set(per_case ON)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 0)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${base}_entries_include.cmake")
  set(entries_file "${base}_entries.cmake")
  string(REPLACE ";" "\\;" environment "${ARG_ENVIRONMENT}")
  string(REPLACE ";" "," case_suites "${ARG_CASE_SUITES}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${entries_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "PROGRAM=$<TARGET_FILE:${target}>"
            -D "LABEL=${target}"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "ENTRIES_FILE=${entries_file}"
            -D "CASES_PER_ENTRY=${ARG_CASES_PER_ENTRY}"
            -D "PER_CASE=${per_case}"
            -D "CASE_TIMEOUT=${ARG_TIMEOUT}"
            -D "ENVIRONMENT=${environment}"
            -D "CASE_SUITES=${case_suites}"
            -P "${_VANTREL_TEST_ENTRIES_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${entries_file}\")\n"
    "  include(\"${entries_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
