#pragma once
// The page's asset source for the qmapp scheme: the embedded page of the application context, with its
// policy on every answer (the build policy on a 404 or 500).

#include "app/shell_port.hpp"

namespace qm::app {

AssetResponse serve_page_asset(std::string_view path);

}  // namespace qm::app
