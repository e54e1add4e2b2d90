# Helpers that keep every module's CMakeLists.txt to a few lines.
include(GoogleTest)

# qm_add_module(proto SOURCES a.cpp b.cpp DEPS qm_x PkgConfig::Y [ALONE file ...])
# Makes the static library qm_<name> with include root src/; its QM_SOURCES property lists SOURCES as given.
#
# With QM_UNITY_LIBRARIES (on by default) a library's sources are compiled up to QM_UNITY_LIBRARY_BATCH_SIZE files to
# a compiler run, as the suites are (qm_add_test): most of a library file's compile goes to parsing and
# instantiating what every file of the library includes alike (asio, spdlog, nlohmann, libav), which a batch
# does once. Unlike the suites' batches, these are chosen by cmake/unity_groups.py from what each file
# declares and uses: two files share a batch only when neither names, unqualified, a file-scope helper of the
# other (anonymous-namespace or `static` functions, constants, aliases, macros), so a helper can neither clash
# with another file's nor be silently taken for it or its overload; a file with a file-scope `using namespace`
# stays alone. New files and changed helpers are taken into account at the next configure. ALONE (paths
# relative to the calling folder, or absolute) keeps a file on its own regardless.
function(qm_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;ALONE" ${ARGN})
  set(sources ${M_SOURCES})
  if(QM_UNITY_LIBRARIES AND QM_PYTHON)
    qm_unity_groups(qm_${name} "${M_SOURCES}" "${M_ALONE}" sources)
  endif()
  add_library(qm_${name} STATIC ${sources})
  set_property(TARGET qm_${name} PROPERTY QM_SOURCES ${M_SOURCES})
  if(TARGET qm_${name}_unity_check)
    add_dependencies(qm_${name} qm_${name}_unity_check)
    # gcc takes every file of a batch but the first for a header (see qm_add_test).
    target_compile_options(qm_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${M_DEPS})
  if(QM_FUZZ_COVERAGE_FLAGS)
    target_compile_options(qm_${name} PRIVATE ${QM_FUZZ_COVERAGE_FLAGS})
  endif()
endfunction()

# Batches are compiled from files of our own rather than CMake's unity sources, which include each file by
# its absolute path: a batch would then differ between two clones of the tree, and a clone could never reuse
# another's compiled batches from the compiler cache (ccache's base directory rewrites the command line, not
# a file's contents). Ours include each file by its path below the target's first include directory (src/
# for a library, tests/ for a suite), which the compiler finds first, so a batch reads the same in every clone.
# A file compiled in a batch is no longer one of the target's sources; the batch's dependency file makes a
# change to it rebuild the batch.

# qm_batchable(file root out): sets out to the file's path below root when it may be compiled in a batch: a
# C++ source under root that exists at configure time and, as CMake's own unity builds require, has no
# compile options, definitions, flags or include directories of its own; otherwise to "".
function(qm_batchable file root out)
  set(${out} "" PARENT_SCOPE)
  if(NOT file MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS "${file}")
    return()
  endif()
  file(RELATIVE_PATH relative "${root}" "${file}")
  if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
    return()
  endif()
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES HEADER_FILE_ONLY
                   SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(value "${file}" ${property})
    if(value)
      return()
    endif()
  endforeach()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# qm_write_batch(target number files...): writes the target's batch `number`, which includes the given paths
# (below the target's first include directory), and appends its path to the caller's `batch_files`. The file
# is rewritten only when its text changes, so that a new configure rebuilds only the batches it changed.
function(qm_write_batch target number)
  set(text "// Generated at configure time: batch ${number} of ${target}, compiled as one translation unit.\n")
  foreach(relative IN LISTS ARGN)
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  set(path ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches/batch_${number}.cpp)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
  set(batch_files ${batch_files} ${path} PARENT_SCOPE)
endfunction()

# qm_unbatched(sources batched out): sets out to the sources (as given) that are not in the list of absolute
# paths `batched`, followed by the batch files.
function(qm_unbatched sources batched batch_files out)
  set(kept "")
  foreach(file IN LISTS sources)
    get_filename_component(absolute "${file}" ABSOLUTE)
    if(NOT absolute IN_LIST batched)
      list(APPEND kept "${file}")
    endif()
  endforeach()
  set(${out} ${kept} ${batch_files} PARENT_SCOPE)
endfunction()

# qm_unity_groups(target sources alone out): sets out to the target's sources to compile: the batches
# cmake/unity_groups.py chooses (see qm_add_module) in place of their files, and every other source as given;
# a source it keeps alone, or one in ALONE, is compiled on its own. Makes target_unity_check, which the
# caller makes the target depend on.
function(qm_unity_groups target sources alone out)
  set(${out} ${sources} PARENT_SCOPE)
  set(root ${PROJECT_SOURCE_DIR}/src)
  set(files "")
  foreach(file IN LISTS sources)
    get_filename_component(file "${file}" ABSOLUTE)
    qm_batchable("${file}" ${root} relative)
    if(relative)
      list(APPEND files "${file}")
    endif()
  endforeach()
  set(alone_files "")
  foreach(file IN LISTS alone)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND alone_files "${file}")
  endforeach()
  if(alone_files)
    list(REMOVE_ITEM files ${alone_files})
  endif()
  if(NOT files)
    return()
  endif()
  execute_process(COMMAND ${QM_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${QM_UNITY_LIBRARY_BATCH_SIZE} ${files}
                  OUTPUT_VARIABLE groups RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${target}: cmake/unity_groups.py failed (${status})")
  endif()
  # An incremental build whose files now call for other batches stops and asks for a new configure, rather
  # than compile a helper beside a file that names it.
  set(chosen ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity-groups)
  file(WRITE ${chosen} "${groups}")
  add_custom_command(OUTPUT ${chosen}.checked
    COMMAND ${QM_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py --check ${chosen} ${target} ${QM_UNITY_LIBRARY_BATCH_SIZE} ${files}
    COMMAND ${CMAKE_COMMAND} -E touch ${chosen}.checked
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py
    COMMENT "Checking the batches of ${target}" VERBATIM)
  add_custom_target(${target}_unity_check DEPENDS ${chosen}.checked)
  # The batches in number order; a batch of one file is that file, compiled on its own.
  string(REPLACE "\n" ";" groups "${groups}")
  set(numbers "")
  foreach(line IN LISTS groups)
    if(line MATCHES "^([0-9]+) (.*)$")
      list(APPEND numbers ${CMAKE_MATCH_1})
      list(APPEND batch_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES numbers)
  set(batched "")
  set(batch_files "")
  foreach(number IN LISTS numbers)
    list(LENGTH batch_${number} count)
    if(count GREATER 1)
      set(includes "")
      foreach(file IN LISTS batch_${number})
        file(RELATIVE_PATH relative ${root} "${file}")
        list(APPEND includes "${relative}")
      endforeach()
      qm_write_batch(${target} ${number} ${includes})
      list(APPEND batched ${batch_${number}})
    endif()
  endforeach()
  qm_unbatched("${sources}" "${batched}" "${batch_files}" kept)
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# qm_write_pending_batch(): in qm_add_test, writes the files of `pending` (paths below tests/, with their
# absolute paths in `pending_files`) that are not `left_out` as batch `number` when two or more remain, and
# starts the next batch. A file that remains alone is compiled on its own.
macro(qm_write_pending_batch)
  set(batch_relative "")
  set(batch_absolute "")
  foreach(relative absolute IN ZIP_LISTS pending pending_files)
    if(NOT absolute IN_LIST left_out)
      list(APPEND batch_relative "${relative}")
      list(APPEND batch_absolute "${absolute}")
    endif()
  endforeach()
  list(LENGTH batch_relative batch_count)
  if(batch_count GREATER 1)
    qm_write_batch(${exe} ${number} ${batch_relative})
    list(APPEND batched ${batch_absolute})
  endif()
  math(EXPR number "${number} + 1")
  set(pending "")
  set(pending_files "")
endmacro()

# qm_add_test(proto SOURCES ... DEPS ... [ENVIRONMENT VAR=value ...] [ALONE file ...])
# One GoogleTest executable per module; ENVIRONMENT sets variables for each of its tests. A suite named in
# QM_TSAN_SUITES (tests/CMakeLists.txt, the one list of them) also runs under ThreadSanitizer, without its
# files listed in QM_TSAN_THREAD_FREE there. A suite finds
# the source and build trees through support/test_dirs.hpp.
#
# With QM_UNITY_TESTS (on by default) a suite's sources under tests/ are compiled QM_UNITY_BATCH_SIZE files to
# a compiler run, in the order of the source list: most of a test file's compile time goes to optimising what
# every file of a suite instantiates alike (GoogleTest, the coroutine and asio machinery, the module's own
# templates), which a batch does once. The files of a batch share one translation unit, so their file-scope
# names, anonymous namespaces included, must differ, and a file's `using namespace` reaches the files after
# it. A file that clashes with another of its suite is named in ALONE (a path relative to the calling folder,
# or absolute) and compiled on its own; renaming the clashing helper works too. Adding a file moves the
# batch boundaries, so a new file must not clash with any file of its suite that is not ALONE.
function(qm_add_test name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;DEPS;ENVIRONMENT;ALONE" ${ARGN})
  if(T_TSAN)
    message(FATAL_ERROR "qm_add_test(${name}): list the suite in QM_TSAN_SUITES (tests/CMakeLists.txt) "
                        "instead of marking it TSAN")
  endif()
  if(name IN_LIST QM_TSAN_SUITES)
    set(T_TSAN ON)
  endif()
  set(exe qm_${name}_tests)
  # ThreadSanitizer's build of a suite leaves out its thread-free files (QM_TSAN_THREAD_FREE). Its batches are
  # chosen from the whole list first and lose those files afterwards: each holds, in the same order, files of
  # one batch of the other builds, so no two files meet there that do not meet everywhere.
  set(left_out "")
  if(T_TSAN AND QM_SANITIZE MATCHES "thread")
    foreach(file IN LISTS T_SOURCES)
      get_filename_component(absolute "${file}" ABSOLUTE)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/tests "${absolute}")
      if(relative IN_LIST QM_TSAN_THREAD_FREE)
        list(APPEND left_out "${absolute}")
      endif()
    endforeach()
  endif()
  set(kept_sources "")
  foreach(file IN LISTS T_SOURCES)
    get_filename_component(absolute "${file}" ABSOLUTE)
    if(NOT absolute IN_LIST left_out)
      list(APPEND kept_sources "${file}")
    endif()
  endforeach()
  set(sources ${kept_sources})
  if(QM_UNITY_TESTS)
    set(alone "")
    foreach(file IN LISTS T_ALONE)
      get_filename_component(file "${file}" ABSOLUTE)
      list(APPEND alone "${file}")
    endforeach()
    set(root ${PROJECT_SOURCE_DIR}/tests)
    set(batched "")
    set(batch_files "")
    set(pending "")
    set(pending_files "")
    set(number 0)
    set(files ${T_SOURCES})
    list(REMOVE_DUPLICATES files)
    foreach(file IN LISTS files)
      get_filename_component(file "${file}" ABSOLUTE)
      qm_batchable("${file}" ${root} relative)
      if(NOT relative OR file IN_LIST alone)
        continue()
      endif()
      list(APPEND pending "${relative}")
      list(APPEND pending_files "${file}")
      list(LENGTH pending count)
      if(count EQUAL QM_UNITY_BATCH_SIZE)
        qm_write_pending_batch()
      endif()
    endforeach()
    qm_write_pending_batch()
    qm_unbatched("${kept_sources}" "${batched}" "${batch_files}" sources)
  endif()
  add_executable(${exe} ${sources})
  if(QM_UNITY_TESTS)
    # gcc takes every file of a batch but the first for a header, and reports a header's types that hold
    # something of an anonymous namespace (a coroutine's frame does): meant for headers seen by several
    # translation units, it does not apply to a source file included once.
    target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # A suite's own files mostly describe cases and wait; the code under test lives in the libraries, compiled
  # apart at the build type's level. Optimising the suites' files, with their GoogleTest and coroutine
  # instantiations, is most of a sanitizer build's time and buys the checks nothing.
  if(QM_TEST_OPTIMIZE)
    target_compile_options(${exe} PRIVATE ${QM_TEST_OPTIMIZE})
  endif()
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${T_DEPS} qm_test_dirs GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels ${name})
  if(T_TSAN)
    # One label naming both, because test discovery keeps only the first entry of a list of labels;
    # `ctest -L tsan` and `ctest -L <name>` both match it.
    set(labels ${name}-tsan)
    set_property(GLOBAL APPEND PROPERTY QM_TSAN_TESTS ${exe})
  endif()
  set(properties LABELS "${labels}")
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  qm_group_tests(${exe} "${properties}")
endfunction()

# qm_group_tests(exe properties): with QM_TEST_PROCESSES=suite in ctest's environment, the program's tests are
# registered one ctest entry per GoogleTest suite (or per part of a large one, see cmake/qm_test_groups.cmake)
# instead of one per test, each running its tests in one process. Starting a sanitized program and checking it
# for leaks at exit costs about 0.3 s of processor time, most of what a short test costs. The GoogleTest suites
# named in QM_OWN_PROCESS_SUITES (tests/CMakeLists.txt, the one list of them, each with its reason) keep one
# process per test. Without the variable every test has its own entry, named Suite.Test, as
# gtest_discover_tests makes them.
function(qm_group_tests exe properties)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes each_test_include)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${exe})
  file(GENERATE OUTPUT ${base}_grouped_include.cmake CONTENT
"if(NOT \"\$ENV{QM_TEST_PROCESSES}\" STREQUAL \"suite\")
  include([==[${each_test_include}]==])
elseif(EXISTS [==[$<TARGET_FILE:${exe}>]==])
  set(groups [==[${base}_groups.cmake]==])
  if(NOT EXISTS \"\${groups}\" OR NOT \"\${groups}\" IS_NEWER_THAN [==[$<TARGET_FILE:${exe}>]==] OR
     NOT \"\${groups}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${groups}\" IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/qm_test_groups.cmake]==])
    set(EXE [==[$<TARGET_FILE:${exe}>]==])
    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(PROPERTIES \"${properties}\")
    set(OWN_PROCESS \"${QM_OWN_PROCESS_SUITES}\")
    set(OUT \"\${groups}\")
    include([==[${PROJECT_SOURCE_DIR}/cmake/qm_test_groups.cmake]==])
  endif()
  include(\"\${groups}\")
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} ${base}_grouped_include.cmake)
endfunction()

# qm_add_bench(proto SOURCES ... DEPS ...): the benchmark program qm_<name>_bench, listed for scripts/bench-smoke.
function(qm_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(qm_${name}_bench ${B_SOURCES})
  # For a build whose benchmarks only have to run (the sanitizer build's short runs): their own files hold the
  # loops and fixtures, the code they measure lives in the libraries, compiled at the build type's level.
  if(QM_BENCH_OPTIMIZE)
    target_compile_options(qm_${name}_bench PRIVATE ${QM_BENCH_OPTIMIZE})
  endif()
  target_link_libraries(qm_${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY QM_BENCH_PROGRAMS "$<TARGET_FILE:qm_${name}_bench>")
endfunction()

# qm_add_fuzz(envelope SOURCES ... DEPS ...): a libFuzzer target fuzz_<name> whose seed corpus is the
# folder corpus/<name>/ beside the calling CMakeLists.txt.
function(qm_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_compile_options(fuzz_${name} PRIVATE ${QM_FUZZ_COVERAGE_FLAGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS "$<TARGET_FILE:fuzz_${name}> ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
endfunction()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(qm_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
