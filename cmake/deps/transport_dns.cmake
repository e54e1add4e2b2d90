# The transport's relay-host lookups: c-ares 1.18 (its sockets and timers are driven by the runtime's Asio).
if(NOT TARGET qm::cares)
  pkg_check_modules(QM_CARES REQUIRED IMPORTED_TARGET libcares)
  add_library(qm::cares ALIAS PkgConfig::QM_CARES)
endif()
