// The roots compiled into the updater are the certificates of Debian's ca-certificates package, one file
// each in its own folder, and none that an administrator added to the system's merged bundle.
#include "portable/update/root_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace qm::portable::update {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The PEM certificates of `text`, each from its BEGIN line to its END line.
std::multiset<std::string> certificates_in(std::string_view text) {
    std::multiset<std::string> found;
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string_view::npos) break;
        found.emplace(text.substr(at, end + kEnd.size() - at));
    }
    return found;
}

std::multiset<std::string> certificates_in_folder(const std::filesystem::path& folder, bool recurse) {
    std::multiset<std::string> found;
    if (!std::filesystem::is_directory(folder)) return found;
    const auto add = [&](const std::filesystem::directory_entry& entry) {
        if (!entry.is_regular_file() || entry.path().extension() != ".crt") return;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        found.merge(certificates_in(text));
    };
    if (recurse) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) add(entry);
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) add(entry);
    }
    return found;
}

TEST(RootStore, HoldsDebiansPublicRootsAndNoneAnAdministratorAdded) {
    const auto compiled = certificates_in(built_in_root_store());
    EXPECT_EQ(compiled.size(), built_in_root_count());
    EXPECT_EQ(compiled, certificates_in_folder("/usr/share/ca-certificates/mozilla", false));
    for (const auto& added : certificates_in_folder("/usr/local/share/ca-certificates", true))
        EXPECT_EQ(compiled.count(added), 0u) << "an administrator's root is compiled in:\n" << added;
}

}  // namespace
}  // namespace qm::portable::update
