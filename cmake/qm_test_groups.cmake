# Run by ctest (see qm_group_tests in QmTargets.cmake): lists the tests of the GoogleTest program EXE and writes
# to OUT one ctest entry per test suite of it, or per part of a suite of more than QM_GROUP_MOST tests, each
# running its tests in one process with --gtest_filter. Every test still runs, in the program's order, and a
# failing one is named in the entry's output ("[  FAILED  ] Suite.Test").
#
# Variables: EXE, WORKING_DIR, PROPERTIES (the ctest properties of each test, as a list), OUT, and
# OWN_PROCESS (a list of suite names whose tests keep one process each).
# Included by ctest once per program: the work is done in a function, so that no variable of one program's run
# is left for the next.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
function(qm_write_test_groups)

# A part holds at most this many tests, so that no entry runs much longer than the others and a two-core run
# does not end on one long entry.
set(QM_GROUP_MOST 16)
# Each test's time limit in the entry's, as ctest's --timeout gives each test when it runs alone.
set(QM_TEST_SECONDS 300)

execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKING_DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# Suites in order of first appearance; tests_<n> holds the tests of the n-th, in order.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
      math(EXPR count "${count} + 1")
      set(index_of_${suite} ${count})
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
    set(test "${CMAKE_MATCH_1}")
    # Disabled tests stay out, as when every test has its own entry.
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_|/DISABLED_")
      list(APPEND tests_${index_of_${suite}} "${test}")
    endif()
  endif()
endforeach()

set(text "")
macro(qm_entry name filter size)
  math(EXPR seconds "${QM_TEST_SECONDS} * ${size}")
  string(APPEND text "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
                     "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
                     " TIMEOUT ${seconds}")
  foreach(property value IN ZIP_LISTS property_names property_values)
    string(APPEND text " ${property} [==[${value}]==]")
  endforeach()
  string(APPEND text ")\n")
endmacro()

# PROPERTIES is "NAME;value;NAME;value..."; a value that is itself a list arrives with its items escaped.
set(property_names "")
set(property_values "")
set(is_name TRUE)
foreach(item IN LISTS PROPERTIES)
  if(is_name)
    list(APPEND property_names "${item}")
  else()
    string(REPLACE ";" "\\;" item "${item}")
    list(APPEND property_values "${item}")
  endif()
  if(is_name)
    set(is_name FALSE)
  else()
    set(is_name TRUE)
  endif()
endforeach()

foreach(suite IN LISTS suites)
  set(tests ${tests_${index_of_${suite}}})
  list(LENGTH tests size)
  if(size EQUAL 0)
    continue()
  endif()
  if(suite IN_LIST OWN_PROCESS)
    foreach(test IN LISTS tests)
      qm_entry("${suite}.${test}" "${suite}.${test}" 1)
    endforeach()
  elseif(size LESS_EQUAL QM_GROUP_MOST)
    qm_entry("${suite}" "${suite}.*" ${size})
  else()
    math(EXPR parts "(${size} + ${QM_GROUP_MOST} - 1) / ${QM_GROUP_MOST}")
    # Parts of nearly equal size.
    math(EXPR per_part "(${size} + ${parts} - 1) / ${parts}")
    set(part 1)
    set(filter "")
    set(in_part 0)
    foreach(test IN LISTS tests)
      list(APPEND filter "${suite}.${test}")
      math(EXPR in_part "${in_part} + 1")
      if(in_part EQUAL per_part)
        list(JOIN filter ":" joined)
        qm_entry("${suite} (${part}/${parts})" "${joined}" ${in_part})
        math(EXPR part "${part} + 1")
        set(filter "")
        set(in_part 0)
      endif()
    endforeach()
    if(in_part GREATER 0)
      list(JOIN filter ":" joined)
      qm_entry("${suite} (${part}/${parts})" "${joined}" ${in_part})
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
endfunction()
qm_write_test_groups()
cmake_policy(POP)
