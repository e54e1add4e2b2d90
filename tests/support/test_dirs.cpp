/*
 * Joins the source or build path, fixed at compile time by a macro, to a relative path with one
 * '/' between.
 */
#include "support/test_dirs.hpp"

namespace qm::testing {

std::string source_dir() { return QM_SOURCE_DIR; }
std::string binary_dir() { return QM_BINARY_DIR; }
std::string in_binary_dir(std::string_view relative) {
    return binary_dir() + "/" + std::string(relative);
}
std::string in_source_dir(std::string_view relative) {
    return source_dir() + "/" + std::string(relative);
}

}  // namespace qm::testing
