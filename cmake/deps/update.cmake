# The updater's HTTPS client: libcurl with OpenSSL (the root store is handed over as an in-memory blob).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(qm::curl ALIAS PkgConfig::CURL)
# SHA-256 of release files through libcrypto's accelerated code (the same OpenSSL that curl uses).
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
add_library(qm::libcrypto ALIAS PkgConfig::LIBCRYPTO)
