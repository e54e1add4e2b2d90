# Local storage: nlohmann-json (header only) for reading the store files.
find_package(nlohmann_json 3.11 REQUIRED)
add_library(qm::nlohmann_json ALIAS nlohmann_json::nlohmann_json)
