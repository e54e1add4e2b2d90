# The updater's HTTPS client: libcurl with OpenSSL (the root store is handed over as an in-memory blob).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(qm::curl ALIAS PkgConfig::CURL)
