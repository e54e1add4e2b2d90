#pragma once
// The page's files as the build embeds them: each stored Brotli-compressed with its plain size, and the
// content-security-policy hash sources that go with the page. The table itself is generated at build time by
// tools/embed-assets from the page's build output; this header only describes it.
//
// Guarantees: the table and its bytes are constants of the program; every path begins with "/"; each stored
// entry decompresses to exactly `plain_size` bytes (checked again on every request by `serve_asset`).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::web {

struct EmbeddedAsset {
    std::string_view path;                 // "/index.html", "/assets/index-1a2b3c4d.js", ...
    std::span<const std::uint8_t> stored;  // Brotli (RFC 7932)
    std::size_t plain_size;
};

enum class HashSourceKind : std::uint8_t { Script, Style };

struct HashSource {
    HashSourceKind kind;
    std::string_view text;  // "'sha256-" + padded base64 of the digest + "'" (53 characters)
};

struct PageHashSources {
    std::string_view page;  // "/index.html"
    std::span<const HashSource> sources;
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> table;
    std::span<const HashSource> every_page;     // sources for every page (the script module's)
    std::span<const PageHashSources> per_page;  // each page's own ("/index.html": none)
};

// The assets compiled into this program (defined by the generated source).
EmbeddedAssets embedded_assets();

}  // namespace qm::web
