# Standalone Asio (header-only, from libasio-dev) with C++20 coroutines, and the thread library.
find_package(Threads REQUIRED)
find_path(QM_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET qm::asio)
  add_library(qm_asio INTERFACE)
  target_include_directories(qm_asio SYSTEM INTERFACE ${QM_ASIO_INCLUDE_DIR})
  # Asio picks its aligned allocator by whether the C++ library's configuration was seen before its own
  # headers, which differs between translation units; one fixed choice keeps allocation and release paired.
  target_compile_definitions(qm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(qm_asio INTERFACE Threads::Threads)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Asio 1.22 enables co_await under clang only through the coroutine-TS macros, which clang with
    # libstdc++ 12 does not set; the standard coroutines are there (fuzz builds use clang).
    target_compile_definitions(qm_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
  endif()
  if(QM_SANITIZE MATCHES "thread")
    # Asio adds fences around handler calls; its queues are guarded by mutexes, which ThreadSanitizer
    # follows, so gcc's note that it cannot follow the fences is not an error here.
    target_compile_options(qm_asio INTERFACE -Wno-tsan)
  endif()
  add_library(qm::asio ALIAS qm_asio)
endif()
