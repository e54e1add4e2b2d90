# The peer-to-peer QUIC layer: ngtcp2 0.12 with its GnuTLS crypto backend, and GnuTLS 3.7.
# Asio comes from the runtime kit's block (qm::asio).
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
add_library(qm::ngtcp2 ALIAS PkgConfig::NGTCP2)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
add_library(qm::gnutls ALIAS PkgConfig::GNUTLS)
