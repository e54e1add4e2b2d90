/*
 * Gives the update tests their keys, signatures, sample manifest values, command runner and
 * scratch folders. A test generates keys, builds a config from them, passes it to good_values,
 * which derives the download URL from it, and signs the written text with sign_manifest.
 */
#include "portable/update/support/release_keys.hpp"
#include "support/debian_tools.hpp"

#include <sodium.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qm::portable::update::testing {

SigningKey SigningKey::generate() {
    // sodium_init returns 1 when it has already run, so just a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    SigningKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret.data());
    return key;
}

UpdaterConfig test_config(const SigningKey& main, const SigningKey& spare) {
    UpdaterConfig config;
    config.source_host = "releases.test";
    config.repository_path = "team/app";
    config.allowed_hosts = {"releases.test", "assets-one.test", "assets-two.test"};
    config.main_key = main.public_key;
    config.spare_key = spare.public_key;
    return config;
}

std::vector<std::uint8_t> sign(std::string_view message, const SigningKey& key) {
    std::vector<std::uint8_t> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), key.secret.data());
    return signature;
}

std::vector<std::uint8_t> sign_manifest(std::string_view manifest, const SigningKey& key) {
    // The label is signed along with the manifest; tests that leave it out call sign directly.
    std::string message(kManifestDomainLabel);
    message += manifest;
    return sign(message, key);
}

ManifestValues good_values(const UpdaterConfig& config) {
    ManifestValues values;
    values.version = {1, 4, 0};
    values.min_version = {1, 0, 0};
    values.published = {2026, 3, 14};
    values.size = 123456;
    values.sha256.fill(0xab);
    // Needs the version set first, as the URL contains it.
    values.url = expected_download_url(config, values.version);
    values.notes = "Faster start.\nFixes for tiles.";
    return values;
}

std::string run_command(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = qm::testing::debian_popen(command, "r");
    if (!pipe) throw std::runtime_error("popen " + command);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int raw = ::pclose(pipe);
    // pclose gives a wait status, not the exit code: exit 3 becomes 3, an end by signal becomes
    // -1.
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may have taken away write permission, which would stop the removal. The error_code
    // overloads report failures without throwing from the destructor.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path, ignored);
}

}  // namespace qm::portable::update::testing
