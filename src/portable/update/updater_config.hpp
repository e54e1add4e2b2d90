#pragma once
// The updater's fixed configuration, built once at start-up and shared read-only.
//
// The shipped values are build settings (CMake cache variables QM_UPDATE_KEY_MAIN, QM_UPDATE_KEY_SPARE,
// QM_UPDATE_SOURCE_HOST, QM_UPDATE_REPOSITORY, QM_UPDATE_ASSET_HOSTS): release builds pass the release
// owner's public keys by -D. Until those exist both keys are 32 zero bytes, a point of small order that no
// signature verifies under, so nothing is ever installed (configure warns), and the updater sends no request
// at all (`has_release_key`). Nothing overrides them at run time. Tests build their own configuration with
// their own keys, test CA and loopback server.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::portable::update {

using PublicKey = std::array<std::uint8_t, 32>;

struct UpdaterConfig {
    std::string source_host;      // the release service's host
    std::string repository_path;  // two segments joined by "/"
    // Hosts a download may come from, compared byte for byte; the first is the source host.
    std::array<std::string, 3> allowed_hosts;
    // One more trusted root certificate (DER); none when shipped.
    std::optional<std::vector<std::uint8_t>> extra_root_der;
    // The only explicit port a URL may carry; none when shipped.
    std::optional<std::uint16_t> allowed_port;
    PublicKey main_key{};
    PublicKey spare_key{};
    // The release asset's file name in the download location.
    std::string asset_name{"quillmere-linux-x86_64"};
    // Tests only, empty when shipped: "127.0.0.1:PORT" that every connection to an allowed host goes to,
    // so that URLs keep their hosts and no port.
    std::string test_connect_to;
};

// The configuration compiled into this build.
UpdaterConfig shipped_updater_config();

// True when the main or the spare key can verify a signature at all. A build given no keys (32 zero bytes
// each, a point of small order) has none: such a build never asks the release service anything.
bool has_release_key(const UpdaterConfig& config) noexcept;

}  // namespace qm::portable::update
