#pragma once
// Signing keys made for this run, the test configuration that trusts them, and good manifest values.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portable/update/manifest.hpp"
#include "portable/update/updater_config.hpp"

namespace qm::portable::update::testing {

struct SigningKey {
    PublicKey public_key{};
    std::array<std::uint8_t, 64> secret{};
    static SigningKey generate();
};

// Hosts "releases.test", "assets-one.test", "assets-two.test"; repository "team/app".
UpdaterConfig test_config(const SigningKey& main, const SigningKey& spare);

std::vector<std::uint8_t> sign(std::string_view message, const SigningKey& key);
// The signature over the domain label, its NUL and the manifest.
std::vector<std::uint8_t> sign_manifest(std::string_view manifest, const SigningKey& key);

ManifestValues good_values(const UpdaterConfig& config);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a shell command with Debian's PATH; its standard output, and the exit status through `status`.
std::string run_command(const std::string& command, int* status = nullptr);
// A fresh folder under the temporary folder, removed by the destructor.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

}  // namespace qm::portable::update::testing
