#pragma once
// This build's own version: the project version the build was configured with (CMake's PROJECT_VERSION,
// three numbers of at most 65535 each, checked at configure time). The one value behind the version the
// page shows, the diagnostics report's and the version the update check compares offers with.

#include <string>

#include "portable/update/manifest.hpp"

namespace qm::portable::update {

ReleaseVersion build_version() noexcept;
std::string build_version_text();  // "0.1.0"

}  // namespace qm::portable::update
