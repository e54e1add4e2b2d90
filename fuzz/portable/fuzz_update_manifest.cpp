// The release manifest's reader and field rules over arbitrary bytes taken as signed: whatever it accepts
// must be exactly the canonical form of what it read, and must name the location of its own version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portable/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::portable::update;
    static const UpdaterConfig config = [] {
        UpdaterConfig c;
        c.source_host = "releases.test";
        c.repository_path = "team/app";
        c.allowed_hosts = {"releases.test", "assets-one.test", "assets-two.test"};
        return c;
    }();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto verified = check_signed_manifest(bytes, config, ReleaseKey::Main);
    if (!verified) return 0;
    const ManifestValues values{.version = verified->version,
                                .min_version = verified->min_version,
                                .published = verified->published,
                                .size = verified->size,
                                .sha256 = verified->sha256,
                                .url = verified->url,
                                .notes = verified->notes};
    if (write_canonical_manifest(values) != bytes) __builtin_trap();
    if (verified->url != expected_download_url(config, verified->version)) __builtin_trap();
    if (!check_release_notes(verified->notes) || verified->version < verified->min_version) __builtin_trap();
    return 0;
}
