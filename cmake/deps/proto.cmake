# Unicode text services for display-name cleaning: ICU 72 (Unicode 15.0).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
add_library(qm::icu ALIAS PkgConfig::ICU)
