# Writes the CTest entries of one GoogleTest program (see
# VantrelTestEntries.cmake): run as cmake -P after the program is built, with
# PROGRAM, LABEL, WORKING_DIR, ENTRIES_FILE, CASES_PER_ENTRY, PER_CASE,
# CASE_TIMEOUT, ENVIRONMENT and CASE_SUITES (suites, ','-separated, whose
# cases each get an entry of their own).
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${listing_errors}")
endif()

# Suites in the order the program lists them; each suite's cases in a
# variable of their own. Names hold no ';' (they are C++ identifiers with
# '/' and digits), so CMake lists serve.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
    continue()
  endif()
  if(line MATCHES "^  +(.+)$")
    if(suite STREQUAL "")
      continue()
    endif()
    list(APPEND cases_${suite_index} "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^(.+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(LENGTH suites suite_index)
    list(APPEND suites "${suite}")
    set(cases_${suite_index})
  endif()
endforeach()

string(REPLACE "," ";" case_suites "${CASE_SUITES}")

set(script "")
set(properties "ENVIRONMENT [==[${ENVIRONMENT}]==] LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKING_DIR}]==]")

macro(add_entry name filter cost)
  string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==]")
  if(entry_per_case)
    string(APPEND script " --gtest_also_run_disabled_tests")
  endif()
  string(APPEND script ")\nset_tests_properties([==[${name}]==] PROPERTIES ${properties} COST ${cost}")
  if(NOT entry_per_case)
    # The run's per-entry timeout is for one case: an entry of several gets
    # five minutes and a minute for each of its cases (the logged-statement
    # suites of the stand-in take most of that on a loaded machine).
    math(EXPR entry_timeout "300 + 60 * ${cost}")
    string(APPEND script " TIMEOUT ${entry_timeout}")
  else()
    # As gtest_discover_tests gives a case: skipped when it says so.
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    if(NOT CASE_TIMEOUT EQUAL 0)
      string(APPEND script " TIMEOUT ${CASE_TIMEOUT}")
    endif()
  endif()
  string(APPEND script ")\n")
endmacro()

list(LENGTH suites suite_count)
if(suite_count GREATER 0)
  math(EXPR last "${suite_count} - 1")
  foreach(index RANGE ${last})
    list(GET suites ${index} suite)
    set(enabled)
    set(disabled)
    foreach(case IN LISTS cases_${index})
      if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
        list(APPEND disabled "${case}")
      else()
        list(APPEND enabled "${case}")
      endif()
    endforeach()
    set(entry_per_case ${PER_CASE})
    if(suite IN_LIST case_suites)
      set(entry_per_case ON)
    endif()
    if(entry_per_case)
      foreach(case IN LISTS enabled disabled)
        add_entry("${suite}.${case}" "${suite}.${case}" 1)
        if(case IN_LIST disabled)
          string(APPEND script "set_tests_properties([==[${suite}.${case}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endforeach()
      continue()
    endif()
    list(LENGTH enabled count)
    if(count GREATER 0 AND count LESS_EQUAL CASES_PER_ENTRY)
      add_entry("${suite}" "${suite}.*" ${count})
    elseif(count GREATER 0)
      # Parts of at most CASES_PER_ENTRY cases, as even as they come.
      math(EXPR parts "(${count} + ${CASES_PER_ENTRY} - 1) / ${CASES_PER_ENTRY}")
      math(EXPR size "(${count} + ${parts} - 1) / ${parts}")
      set(part 1)
      set(filter "")
      set(in_part 0)
      foreach(case IN LISTS enabled)
        if(filter STREQUAL "")
          set(filter "${suite}.${case}")
        else()
          string(APPEND filter ":${suite}.${case}")
        endif()
        math(EXPR in_part "${in_part} + 1")
        if(in_part EQUAL size)
          add_entry("${suite}.part${part}" "${filter}" ${in_part})
          math(EXPR part "${part} + 1")
          set(filter "")
          set(in_part 0)
        endif()
      endforeach()
      if(in_part GREATER 0)
        add_entry("${suite}.part${part}" "${filter}" ${in_part})
      endif()
    endif()
    if(disabled)
      # Shown as disabled, as their own entries would be.
      string(APPEND script "add_test([==[${suite}.disabled]==] [==[${PROGRAM}]==])\n"
                           "set_tests_properties([==[${suite}.disabled]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
endif()

file(WRITE "${ENTRIES_FILE}" "${script}")
