#include "portable/update/updater_config.hpp"

#include <sodium.h>

#include <string_view>

#ifndef QM_UPDATE_KEY_MAIN
#error "QM_UPDATE_KEY_MAIN comes from the build settings"
#endif

namespace qm::portable::update {

namespace {

PublicKey key_from_hex(std::string_view hex) {
    PublicKey key{};
    std::size_t length = 0;
    if (hex.size() != 64 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size()) {
        key.fill(0);  // the build checks the form; a key that cannot be read verifies nothing
    }
    return key;
}

}  // namespace

UpdaterConfig shipped_updater_config() {
    UpdaterConfig config;
    config.source_host = QM_UPDATE_SOURCE_HOST;
    config.repository_path = QM_UPDATE_REPOSITORY;
    config.allowed_hosts = {QM_UPDATE_SOURCE_HOST, QM_UPDATE_ASSET_HOST_1, QM_UPDATE_ASSET_HOST_2};
    config.main_key = key_from_hex(QM_UPDATE_KEY_MAIN);
    config.spare_key = key_from_hex(QM_UPDATE_KEY_SPARE);
    return config;
}

bool has_release_key(const UpdaterConfig& config) noexcept {
    // The verification refuses a key that is no canonical point of the main subgroup (small order
    // included); such a key can never vouch for a release.
    return crypto_core_ed25519_is_valid_point(config.main_key.data()) == 1 ||
           crypto_core_ed25519_is_valid_point(config.spare_key.data()) == 1;
}

}  // namespace qm::portable::update
