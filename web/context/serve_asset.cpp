/*
 * Answers a request path from a table of Brotli-compressed files. An exact match is inflated,
 * given a content type by its suffix and sent with a policy extended by the page's hash sources.
 * The shorter overload supplies the compiled-in table and a policy it keeps between calls, then
 * defers to the one that takes both as arguments.
 */
#include "web/context/serve_asset.hpp"

#include <brotli/decode.h>

#include "web/context/app_context.hpp"

namespace qm::web {
namespace {

// Suffixes are compared case-sensitively, and an unlisted one falls back to plain bytes.
std::string content_type_for(std::string_view path) {
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Appends `sources` of one kind to the directive `name` of `policy` (directives joined by "; ").
std::string append_to_directive(std::string policy, std::string_view name,
                                const std::vector<HashSource>& sources, HashSourceKind kind) {
    std::string extra;
    for (const HashSource& source : sources) {
        if (source.kind == kind) {
            extra += ' ';
            extra += source.text;
        }
    }
    if (extra.empty()) return policy;
    // The trailing space makes the name match whole, so "script-src" does not match
    // "script-src-elem".
    const std::string head = std::string(name) + " ";
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string::npos) end = policy.size();
        if (std::string_view(policy).substr(start, end - start).starts_with(head)) {
            // Inserts before the separator, so the directive grows in place: in "script-src
            // 'self'; style-src 'self'" the script sources go in at offset 17.
            policy.insert(end, extra);
            return policy;
        }
        start = end + 2;
    }
    // A policy that lacks the directive is returned unchanged; none is added.
    return policy;
}

}  // namespace

const char* error_text(AssetError error) noexcept {
    switch (error) {
        case AssetError::NotFound:
            return "no such asset";
        case AssetError::Corrupt:
            return "embedded asset does not decompress to its recorded size";
    }
    return "unknown asset error";
}

std::vector<HashSource> hash_sources_for_page(const EmbeddedAssets& assets, std::string_view page) {
    std::vector<HashSource> sources(assets.every_page.begin(), assets.every_page.end());
    for (const PageHashSources& own : assets.per_page) {
        if (own.page == page) sources.insert(sources.end(), own.sources.begin(), own.sources.end());
    }
    return sources;
}

std::string policy_with_hash_sources(std::string_view policy, const std::vector<HashSource>& sources) {
    std::string out = append_to_directive(std::string(policy), "script-src", sources, HashSourceKind::Script);
    return append_to_directive(std::move(out), "style-src", sources, HashSourceKind::Style);
}

std::expected<ServedAsset, AssetError> serve_asset(const EmbeddedAssets& assets, std::string_view policy,
                                                   std::string_view path) {
    // Done before the lookup so that both the table match and the content type see the real file
    // name.
    if (path == "/") path = "/index.html";
    for (const EmbeddedAsset& asset : assets.table) {
        if (asset.path != path) continue;
        ServedAsset served;
        // Exactly the recorded size: a longer stream fails for want of room, a shorter one is caught below.
        served.body.resize(asset.plain_size);
        // Goes in as the room available and comes back as the number of bytes written, which is
        // why it is compared with the recorded size afterwards.
        std::size_t decoded = served.body.size();
        const BrotliDecoderResult result =
            BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &decoded, served.body.data());
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
            return std::unexpected(AssetError::Corrupt);
        }
        served.content_type = content_type_for(path);
        // The sources are those of "/index.html" whichever path was asked for, so scripts and
        // images carry the same policy as the page.
        served.content_security_policy =
            policy_with_hash_sources(policy, hash_sources_for_page(assets, "/index.html"));
        return served;
    }
    return std::unexpected(AssetError::NotFound);
}

std::expected<ServedAsset, AssetError> serve_asset(std::string_view path) {
    // Built on the first call and reused afterwards; the language makes this initialisation happen
    // once even when threads arrive together.
    static const std::string policy = build_content_security_policy();
    return serve_asset(embedded_assets(), policy, path);
}

}  // namespace qm::web
