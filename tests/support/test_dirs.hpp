#pragma once

#include <string>
#include <string_view>

// Where this build's source and build trees are, for suites that read files of the tree (fixtures, scripts,
// package lists) or write beside the build. Every suite links the one small file that knows the two paths
// (qm_test_dirs), so that no other file's compiled object depends on where its clone lies, and clones of the
// tree share their compiled objects through the compiler cache.
namespace qm::testing {

std::string source_dir();  // the top of the source tree, without a trailing '/'
std::string binary_dir();  // the top of the build tree, without a trailing '/'

// A suite's CMakeLists.txt names a built program, or a folder of fixtures, by its path below the build tree
// or the source tree ("tests/sys/qm_hardening_probe"), for the same reason; these give the whole path.
std::string in_binary_dir(std::string_view relative);
std::string in_source_dir(std::string_view relative);

}  // namespace qm::testing
