#pragma once
// The signed release manifest: its values, its one canonical serialisation, and its verification.
//
// Guarantees of `verify_manifest`, in this order (the first failure is the result):
// - a signature of any length but 64 bytes: BadSignature; a manifest above 4096 bytes: ManifestTooLarge;
// - the signature covers "quillmere/update/1", its NUL, then the manifest's bytes as received; it is tried
//   with the main key, then the spare key, under strict Ed25519 (small-order keys and R points refused);
//   none verifies: BadSignature. No unsigned byte is ever read as JSON;
// - the JSON is exactly the eight keys (or an array of the eight values in key order), none twice, nothing
//   else, no byte-order mark: else BadManifest(Json);
// - the field rules in key order: BadManifest(<the field's problem>);
// - the values written back canonically must equal the received bytes: else NotCanonical;
// - the url must equal the expected download location of the version: else UnexpectedLocation.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "portable/update/update_error.hpp"
#include "portable/update/updater_config.hpp"

namespace qm::portable::update {

inline constexpr std::size_t kManifestLimit = 4096;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::uint64_t kReleaseSizeLimit = 41'943'040;  // 40 MiB
inline constexpr std::string_view kManifestDomainLabel{"quillmere/update/1\0", 19};

struct ReleaseVersion {
    std::uint16_t major{0};
    std::uint16_t minor{0};
    std::uint16_t patch{0};
    friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
    std::string text() const;
};

struct ReleaseDate {
    std::uint16_t year{0};
    std::uint8_t month{0};
    std::uint8_t day{0};
    friend bool operator==(const ReleaseDate&, const ReleaseDate&) = default;
    std::string text() const;
};

using Sha256 = std::array<std::uint8_t, 32>;

struct VerifiedManifest {
    ReleaseVersion version;
    ReleaseVersion min_version;
    ReleaseDate published;
    std::uint32_t size{0};
    Sha256 sha256{};
    std::string url;
    std::string notes;
    ReleaseKey signer{ReleaseKey::Main};
    friend bool operator==(const VerifiedManifest&, const VerifiedManifest&) = default;
};

std::optional<ReleaseVersion> parse_release_version(std::string_view text);
std::optional<ReleaseDate> parse_release_date(std::string_view text);
// At most 1024 bytes, no line feed first or last, at most 15 line feeds, no character of Zs (but U+0020),
// Zl, Zp, Cc, Cf, Cs or Co. The text must be UTF-8 (the JSON reader has checked it).
bool check_release_notes(std::string_view notes);

struct ManifestValues {
    ReleaseVersion version;
    ReleaseVersion min_version;
    ReleaseDate published;
    std::uint64_t size{0};
    Sha256 sha256{};
    std::string url;
    std::string notes;
};
std::string write_canonical_manifest(const ManifestValues& values);

// "https://" host "/" repository "/releases/download/v" version "/" asset name.
std::string expected_download_url(const UpdaterConfig& config, const ReleaseVersion& version);

std::expected<VerifiedManifest, UpdateError> verify_manifest(std::span<const std::uint8_t> manifest,
                                                             std::span<const std::uint8_t> signature,
                                                             const UpdaterConfig& config);

// The steps after the signature (reading, field rules, canonical form, location) on bytes taken as
// signed by `signer`; `verify_manifest` ends in it. For the fuzz target and the checks of the reader.
std::expected<VerifiedManifest, UpdateError> check_signed_manifest(std::string_view manifest,
                                                                   const UpdaterConfig& config,
                                                                   ReleaseKey signer);

}  // namespace qm::portable::update
