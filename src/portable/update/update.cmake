# The updater's build settings: release keys and hosts, the root store compiled into the program, and this
# build's version.

# The version is the project's, compiled into build_version.cpp alone (so that no other object changes with
# it); it must be a release version: three numbers without leading zeros, each at most 65535.
if(NOT PROJECT_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "the project version ${PROJECT_VERSION} is not three numbers joined by '.'")
endif()
set(version_parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
foreach(part IN LISTS version_parts)
  if(part GREATER 65535)
    message(FATAL_ERROR "the project version ${PROJECT_VERSION} has a number above 65535")
  endif()
endforeach()
list(GET version_parts 0 version_major)
list(GET version_parts 1 version_minor)
list(GET version_parts 2 version_patch)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/build_version.cpp PROPERTIES COMPILE_DEFINITIONS
  "QM_BUILD_VERSION_MAJOR=${version_major};QM_BUILD_VERSION_MINOR=${version_minor};QM_BUILD_VERSION_PATCH=${version_patch}")

set(QM_UPDATE_KEY_MAIN "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "Ed25519 public key (64 hex digits) whose signature on a release manifest is trusted first")
set(QM_UPDATE_KEY_SPARE "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "Ed25519 public key (64 hex digits) trusted when the main key does not verify")
set(QM_UPDATE_SOURCE_HOST "releases.quillmere.app" CACHE STRING "Host of the release service")
set(QM_UPDATE_REPOSITORY "quillmere/desktop" CACHE STRING "Repository path on the release host")
set(QM_UPDATE_ASSET_HOSTS "downloads.quillmere.app;objects.quillmere.app" CACHE STRING
    "The two hosts that serve release files")
set(QM_UPDATE_ROOT_FOLDER "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of the public web roots compiled into the updater, one PEM file each (Debian's ca-certificates)")

set(zero_key "0000000000000000000000000000000000000000000000000000000000000000")
foreach(key QM_UPDATE_KEY_MAIN QM_UPDATE_KEY_SPARE)
  if(NOT ${key} MATCHES "^[0-9a-f]+$" OR NOT "${${key}}" MATCHES "^................................................................$")
    message(FATAL_ERROR "${key} must be 64 lowercase hex digits")
  endif()
  if(${key} STREQUAL zero_key)
    message(WARNING "${key} is 32 zero bytes: this build verifies no release and never updates itself")
  endif()
endforeach()
list(LENGTH QM_UPDATE_ASSET_HOSTS asset_host_count)
if(NOT asset_host_count EQUAL 2)
  message(FATAL_ERROR "QM_UPDATE_ASSET_HOSTS must name two hosts")
endif()
list(GET QM_UPDATE_ASSET_HOSTS 0 asset_host_1)
list(GET QM_UPDATE_ASSET_HOSTS 1 asset_host_2)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/updater_config.cpp PROPERTIES COMPILE_DEFINITIONS
  "QM_UPDATE_KEY_MAIN=\"${QM_UPDATE_KEY_MAIN}\";QM_UPDATE_KEY_SPARE=\"${QM_UPDATE_KEY_SPARE}\";QM_UPDATE_SOURCE_HOST=\"${QM_UPDATE_SOURCE_HOST}\";QM_UPDATE_REPOSITORY=\"${QM_UPDATE_REPOSITORY}\";QM_UPDATE_ASSET_HOST_1=\"${asset_host_1}\";QM_UPDATE_ASSET_HOST_2=\"${asset_host_2}\"")

# Only these roots may serve updates: the package's own folder, never the merged bundle in /etc/ssl/certs,
# which also holds the roots an administrator or an inspecting proxy added (/usr/local/share/ca-certificates).
file(GLOB root_files CONFIGURE_DEPENDS ${QM_UPDATE_ROOT_FOLDER}/*.crt)
list(SORT root_files)
set(root_bundle "")
set(root_count 0)
foreach(root_file IN LISTS root_files)
  file(READ ${root_file} root_text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" root_begins "${root_text}")
  list(LENGTH root_begins root_file_count)
  if(NOT root_file_count EQUAL 1)
    message(FATAL_ERROR "${root_file} holds ${root_file_count} certificates, not one")
  endif()
  string(STRIP "${root_text}" root_text)
  string(APPEND root_bundle "${root_text}\n")
  math(EXPR root_count "${root_count} + 1")
endforeach()
if(root_count EQUAL 0)
  message(FATAL_ERROR "${QM_UPDATE_ROOT_FOLDER} holds no certificate: the updater needs its root store")
endif()
set(root_store_source ${CMAKE_CURRENT_BINARY_DIR}/update_root_store.cpp)
set(root_store_text "// Generated from ${QM_UPDATE_ROOT_FOLDER} (${root_count} roots).\n#include \"portable/update/root_store.hpp\"\nnamespace qm::portable::update {\nstd::string_view built_in_root_store() noexcept {\n    static constexpr char kBundle[] = R\"qmroots(${root_bundle})qmroots\";\n    return {kBundle, sizeof kBundle - 1};\n}\nstd::size_t built_in_root_count() noexcept { return ${root_count}; }\n}  // namespace qm::portable::update\n")
file(CONFIGURE OUTPUT ${root_store_source} CONTENT "${root_store_text}" @ONLY)
set(QM_UPDATE_EXTRA_SOURCES ${root_store_source})
