#pragma once
// The WebKitGTK this process runs on and the one it was built against, for the start-up check.

#include "app/startup_checks.hpp"

namespace qm::app::shell {

// webkit_get_major_version and webkit_get_minor_version against WEBKIT_MAJOR_VERSION and
// WEBKIT_MINOR_VERSION.
WebRuntimeVersions web_runtime_versions() noexcept;

}  // namespace qm::app::shell
