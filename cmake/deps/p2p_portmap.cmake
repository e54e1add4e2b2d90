# Router port mapping: miniupnpc (UPnP IGD) through pkg-config; libnatpmp ships no .pc file.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
add_library(qm::miniupnpc ALIAS PkgConfig::MINIUPNPC)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(qm_natpmp INTERFACE)
target_include_directories(qm_natpmp INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(qm_natpmp INTERFACE ${NATPMP_LIBRARY})
add_library(qm::natpmp ALIAS qm_natpmp)
