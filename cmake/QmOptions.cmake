# Build options shared by every module.
option(QM_BUILD_TESTS "Build the GoogleTest suites" ON)
option(QM_BUILD_BENCH "Build the Google Benchmark programs" ON)
option(QM_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(QM_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")
option(QM_UNITY_TESTS "Compile each test suite's sources a few files to a compiler run (see qm_add_test)" ON)
option(QM_UNITY_LIBRARIES "Compile each library's sources a few files to a compiler run (see qm_add_module)" ON)
find_program(QM_PYTHON python3)
set(QM_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per compiler run of a test suite when QM_UNITY_TESTS is on")
# A library's batches may hold more files than a suite's, which are cut in source order without looking at
# their helpers: the libraries' batches are chosen so that no file meets another's helper, and their files share
# most of what they include (asio, spdlog, nlohmann, libav), which a batch parses and instantiates once.
set(QM_UNITY_LIBRARY_BATCH_SIZE 16 CACHE STRING "Source files per compiler run of a library when QM_UNITY_LIBRARIES is on")
set(QM_TEST_OPTIMIZE "" CACHE STRING
    "Optimisation option for the suites' own files only, e.g. -O0 (empty: the build type's); the libraries they test keep the build type's")
set(QM_BENCH_OPTIMIZE "" CACHE STRING
    "Optimisation option for the benchmark programs' own files only, e.g. -O0 (empty: the build type's); the libraries they measure keep the build type's")

# Every configuration compiles through ccache when it is installed (scripts/install-deps installs it), unless a
# launcher was chosen already. Where its cache lives and how clones share it is ccache's own configuration;
# scripts/test keeps it outside the clone. CCACHE_DISABLE=1 turns it off for one build.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QM_CCACHE ccache)
  if(QM_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
  endif()
endif()
# Debug information names the folder each object was compiled in; below the top of the tree it is named
# relative to that top ("./build/asan"), so that an object the compiler cache compiled in another clone does not
# point a debugger or a sanitizer's stack at that clone's files. Its file names are relative already (ccache's
# base directory rewrites them; scripts/test sets it).
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
# gcc 12's optimiser reports bounds and overlap faults inside inlined libstdc++ string and vector code that
# cannot happen (its known false positives), at -O2 as well as -O3, and reads a moved-from optional of a
# variant holding a shared_ptr as maybe uninitialised (the streamer's peer commands show it), and pairs the
# global allocation inside asio's recycling allocator with the coroutine frame's own delete as mismatched
# (a select over the bridge's broadcast receiver shows it under ThreadSanitizer at -O1); they stay
# visible as warnings but do not fail optimised builds. A build type counts as optimised when the last -O option of its flags is not -O0, so
# Release, RelWithDebInfo, MinSizeRel and any build type of one's own are covered alike.
set(qm_optimised_configs "")
foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES CMAKE_BUILD_TYPE)
  string(TOUPPER "${config}" config_upper)
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config_upper}}")
  list(POP_BACK levels level)
  if(level AND NOT level MATCHES "-O0$")
    list(APPEND qm_optimised_configs "${config}")
  endif()
endforeach()
list(REMOVE_DUPLICATES qm_optimised_configs)
if(qm_optimised_configs)
  list(JOIN qm_optimised_configs "," qm_optimised_configs)
  add_compile_options("$<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:${qm_optimised_configs}>>:-Wno-error=restrict;-Wno-error=array-bounds;-Wno-error=stringop-overflow;-Wno-error=maybe-uninitialized;-Wno-error=mismatched-new-delete>")
endif()

if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # With ThreadSanitizer's instrumentation gcc 12 also reports moved-from variant and optional storage inside
  # libstdc++ as maybe uninitialised (the proto message variants show it); it stays a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND QM_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=${QM_SANITIZE})
endif()

if(QM_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_BUILD_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # The libraries and the fuzz targets carry coverage (qm_add_module, qm_add_fuzz) so that the fuzzer sees
  # into them; test and benchmark programs of the same build link the same libraries, and the sanitizer
  # runtime's default coverage hooks serve them.
  set(QM_FUZZ_COVERAGE_FLAGS -fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang links with lld of its own version where it is installed (scripts/install-deps installs lld-16):
  # the sanitizer build's programs, with their instrumented libraries, link in about half the processor time
  # of the system's linker. gcc's builds keep the system's linker, which lld hardly beats on their programs.
  string(REGEX MATCH "^[0-9]+" qm_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QM_LLD NAMES ld.lld-${qm_clang_major})
  if(QM_LLD)
    add_link_options(--ld-path=${QM_LLD})
  endif()
  # Asio looks for co_await support in clang through the coroutine TS macros only; clang 16 with libstdc++ 12
  # has C++20 coroutines, which Asio uses once told so.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full. Clang 16
  # implements the part that std::expected relies on (conditionally trivial special members) but still
  # announces the older value, so announce it here.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -Wno-builtin-macro-redefined)
endif()
