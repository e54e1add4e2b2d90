# Local storage: nlohmann-json (header only) for reading the store files, and POSIX ACLs for the
# data folder's access rights (used by the operating-system services).
find_package(nlohmann_json 3.11 REQUIRED)
add_library(qm::nlohmann_json ALIAS nlohmann_json::nlohmann_json)
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)
add_library(qm::acl ALIAS PkgConfig::ACL)
