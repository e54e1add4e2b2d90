#pragma once
// Serving the page: what the shell's scheme handler answers for a request path.
//
// Guarantees: only exact paths of the asset table are answered ("/" counts as "/index.html"); the bytes are
// decompressed on each request into a buffer of the recorded plain size, and an entry that does not
// decompress to exactly that size is never served. Every answer carries the page's content security policy:
// the build policy with the hash sources of kind script appended to script-src (kind style to style-src).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "web/context/embedded_assets.hpp"

namespace qm::web {

struct ServedAsset {
    std::string content_type;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
    std::vector<std::uint8_t> body;
    std::string content_security_policy;
};

enum class AssetError : std::uint8_t {
    NotFound = 0,  // no asset at that exact path: answer 404
    Corrupt = 1,   // the stored bytes do not decompress to the recorded size: answer 500
};

const char* error_text(AssetError error) noexcept;

// The hash sources for a page: those of every page, then the page's own.
std::vector<HashSource> hash_sources_for_page(const EmbeddedAssets& assets, std::string_view page);

// The policy sent with the page at `page`: `policy` with the page's script sources appended to script-src and
// style sources to style-src.
std::string policy_with_hash_sources(std::string_view policy, const std::vector<HashSource>& sources);

// Errors: NotFound, Corrupt. `path` is the request's path alone (no query or fragment).
std::expected<ServedAsset, AssetError> serve_asset(std::string_view path);
std::expected<ServedAsset, AssetError> serve_asset(const EmbeddedAssets& assets, std::string_view policy,
                                                   std::string_view path);

}  // namespace qm::web
