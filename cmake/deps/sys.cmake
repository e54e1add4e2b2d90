# Operating-system services: spdlog 1.10 (with fmt 9) under the logging facility.
if(NOT TARGET qm::spdlog)
  pkg_check_modules(QM_SPDLOG REQUIRED IMPORTED_TARGET spdlog)
  add_library(qm::spdlog ALIAS PkgConfig::QM_SPDLOG)
endif()
