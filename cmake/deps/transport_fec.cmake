# The transport's error correction: ISA-L 2.30's erasure code (Cauchy matrices, ec_encode_data).
pkg_check_modules(QM_ISAL REQUIRED IMPORTED_TARGET libisal)
add_library(qm::isal ALIAS PkgConfig::QM_ISAL)
