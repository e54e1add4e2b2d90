# Third-party libraries, all from Debian packages (scripts/install-deps).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(qm::sodium ALIAS PkgConfig::SODIUM)

if(QM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Modules add what they need below this line, one block each.
file(GLOB qm_dependency_blocks ${CMAKE_CURRENT_LIST_DIR}/deps/*.cmake)
list(SORT qm_dependency_blocks)
foreach(block ${qm_dependency_blocks})
  include(${block})
endforeach()
