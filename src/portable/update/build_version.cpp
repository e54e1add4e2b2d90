/*
 * Turns the version macros set by the build into a ReleaseVersion and derives the text form from
 * that same value.
 */
#include "portable/update/build_version.hpp"

#ifndef QM_BUILD_VERSION_MAJOR
#error "QM_BUILD_VERSION_* come from the project version (update.cmake)"
#endif

namespace qm::portable::update {

ReleaseVersion build_version() noexcept {
    return {QM_BUILD_VERSION_MAJOR, QM_BUILD_VERSION_MINOR, QM_BUILD_VERSION_PATCH};
}

std::string build_version_text() {
    return build_version().text();
}

}  // namespace qm::portable::update
