// This build's version is the project version written in the top CMakeLists.txt, and the updater compares
// offers with it.
#include "portable/update/build_version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "portable/update/updater_host.hpp"
#include "support/test_dirs.hpp"

namespace qm::portable::update {
namespace {

std::string project_version() {
    std::ifstream in(qm::testing::in_source_dir("CMakeLists.txt"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(R"(project\(quillmere VERSION ([0-9.]+) )"))) return {};
    return found[1];
}

TEST(BuildVersion, IsTheProjectVersion) {
    const std::string expected = project_version();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(build_version_text(), expected);
    EXPECT_EQ(build_version().text(), expected);
    auto pool = std::make_shared<rt::BlockingPool>("upd-version-test", 1);
    EXPECT_EQ(make_updater_host("/data", pool, {}, {}, nullptr)->running_version, build_version());
    EXPECT_EQ(UpdaterHost{}.running_version, build_version());
}

}  // namespace
}  // namespace qm::portable::update
