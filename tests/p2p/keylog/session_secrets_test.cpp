// The production library writes no session secret, even with SSLKEYLOGFILE set for the whole process from
// its start: GnuTLS reads the variable once per process, so this check runs in a program of its own, whose
// environment ctest sets before it starts.

#include <cstdlib>
#include <filesystem>

#include "p2p/harness.hpp"

namespace qm::p2p::testing {
namespace {

TEST(SessionSecrets, AreNotLoggedOutsideTestBuilds) {
    const char* path = std::getenv("SSLKEYLOGFILE");
    ASSERT_NE(path, nullptr) << "run through ctest, which sets SSLKEYLOGFILE for this program";
    std::filesystem::remove(path);
    auto harness = make_real_harness();
    auto pair = connect_pair(*harness);
    ASSERT_TRUE(pair.client && pair.server);
    bool logged = std::filesystem::exists(path) && std::filesystem::file_size(path) > 0;
    std::filesystem::remove(path);
    EXPECT_FALSE(logged);
}

}  // namespace
}  // namespace qm::p2p::testing
