#pragma once
// A test program's page served from a folder of its own in place of the application's embedded one.

#include <string>
#include <string_view>

#include "app/shell_port.hpp"

namespace qm::app::testing {

// The answer to `path` (as the shell's asset source receives it, "/" for index.html) from the file of that
// name in `folder`: 200 with the file's bytes, typed by its ending (.js, .html, else a plain byte stream), or
// 404 where there is no such file or the name holds "..". Every answer, found or not, carries `policy` as
// its content security policy.
AssetResponse serve_from_folder(const std::string& folder, std::string_view path, const std::string& policy);

}  // namespace qm::app::testing
