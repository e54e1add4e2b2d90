#include "support/test_dirs.hpp"

namespace qm::testing {

std::string source_dir() { return QM_SOURCE_DIR; }
std::string binary_dir() { return QM_BINARY_DIR; }

}  // namespace qm::testing
