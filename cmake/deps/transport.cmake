# The transport module: spdlog 1.10 (with fmt 9) for its loggers named by target.
if(NOT TARGET qm::spdlog)
  pkg_check_modules(QM_SPDLOG REQUIRED IMPORTED_TARGET spdlog)
  add_library(qm::spdlog ALIAS PkgConfig::QM_SPDLOG)
endif()
