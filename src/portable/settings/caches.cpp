/*
 * Parses and checks three values remembered inside the settings, writes two of them, and reduces a
 * file path to a 16-byte key. The readers take a parsed JSON node, treat null as none, and turn a
 * broken rule into a Fault that carries the token of the offending value, so that its place in the
 * text can be found later. Objects are read by taking keys from Fields and then calling finish(),
 * which rejects whatever was not taken. The writers use the same key names and forms, so in-range
 * values survive a round trip.
 */
#include "portable/settings/caches.hpp"

#include <sodium.h>

#include <algorithm>

#include "portable/settings/validators.hpp"
#include "portable/text_util.hpp"
#include "proto/sodium_init.hpp"

namespace qm::portable::settings {

using store::Fault;
using store::Fields;
using store::JsonNode;
using store::Read;

std::expected<GpuId, const char*> parse_gpu_id(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected("expected vvvv:dddd");
    // Fixing the colon at index 4 of exactly 9 characters also keeps both substr calls in range.
    // "12ab:34c" has its colon in place but fails here on its length.
    if (colon != 4 || text.size() != 9) return std::unexpected("expected lowercase hex");
    const auto vendor = parse_hex_lower<2>(text.substr(0, 4));
    const auto device = parse_hex_lower<2>(text.substr(5, 4));
    if (!vendor || !device) return std::unexpected("expected lowercase hex");
    // The high byte comes first: "12ab" decodes to 0x12 and 0xab, and 0x12 << 8 | 0xab is 0x12ab.
    return GpuId{static_cast<std::uint16_t>((*vendor)[0] << 8 | (*vendor)[1]),
                 static_cast<std::uint16_t>((*device)[0] << 8 | (*device)[1])};
}

std::string format_gpu_id(std::uint16_t vendor, std::uint16_t device) {
    // Split by shifting, high byte first, so the text does not depend on the machine's byte order
    // and parse_gpu_id reads it back unchanged.
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(vendor),
                                  static_cast<std::uint8_t>(device >> 8), static_cast<std::uint8_t>(device)};
    return encode_hex_lower({bytes, 2}) + ":" + encode_hex_lower({bytes + 2, 2});
}

std::array<std::uint8_t, 16> cache_key_for_path(const std::filesystem::path& path) {
    std::string text = lossy_utf8(path.native());
    bool network = false;
    // This longer prefix must be tested before the plain extended one, which is its own beginning;
    // otherwise "UNC\" would stay in the text as if it were a folder.
    if (text.size() >= 8 && ascii_iequals(std::string_view(text).substr(0, 8), "\\\\?\\UNC\\")) {
        text.erase(0, 8);
        network = true;
    } else if (text.starts_with("\\\\?\\")) {
        text.erase(0, 4);
    } else {
        // Two or more leading separators of either kind mark a network path, while a single one is
        // left for the loop below. "//Srv/Share" and "\\?\UNC\Srv\Share" both end as
        // "\\srv\share".
        const auto first_other = text.find_first_not_of("\\/");
        const std::size_t separators = first_other == std::string::npos ? text.size() : first_other;
        if (separators >= 2) {
            text.erase(0, separators);
            network = true;
        }
    }
    std::string normalized = network ? "\\\\" : "";
    for (const char c : lowercase_per_code_point(text)) {
        if (c == '/' || c == '\\') {
            // Comparing with the last character written folds a run of separators, and also drops
            // a separator that directly follows the two seeded backslashes of a network path.
            if (!normalized.empty() && normalized.back() == '\\') continue;
            normalized.push_back('\\');
        } else {
            normalized.push_back(c);
        }
    }
    // libsodium has to be initialised before its functions are used.
    proto::ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size());
    std::array<std::uint8_t, 16> key{};
    std::copy_n(digest.begin(), 16, key.begin());
    return key;
}

Read<std::optional<EncoderCapsCache>> read_encoder_caps(const JsonNode& node) {
    if (store::is_null(node)) return std::nullopt;
    QM_READ_TRY(fields, Fields::of(node));
    EncoderCapsCache caps;
    QM_READ_TRY(gpu_node, fields.require("gpu"));
    QM_READ_TRY(gpu_text, store::read_string(*gpu_node));
    auto gpu = parse_gpu_id(gpu_text);
    // The parser knows nothing of JSON, so its message is paired here with the token of the "gpu"
    // value.
    if (!gpu) return std::unexpected(Fault{gpu.error(), gpu_node->token});
    caps.gpu_vendor = gpu->vendor;
    caps.gpu_device = gpu->device;
    QM_READ_TRY(driver_node, fields.require("driver"));
    QM_READ_TRY(driver, store::read_array(*driver_node));
    if (driver->size() != 4) return std::unexpected(Fault{"invalid length: expected 4 driver version parts", driver_node->token});
    for (std::size_t i = 0; i < 4; ++i) {
        QM_READ_TRY(part, store::read_unsigned((*driver)[i], 0xFFFF));
        caps.driver[i] = static_cast<std::uint16_t>(part);
    }
    QM_READ_TRY(preset_node, fields.require("maxPreset"));
    QM_READ_TRY(preset_text, store::read_string(*preset_node));
    auto preset = parse_quality_preset(preset_text);
    if (!preset) return std::unexpected(Fault{preset.error(), preset_node->token});
    caps.max_preset = *preset;
    QM_READ_TRY(p95_node, fields.require("encodeP95Us"));
    QM_READ_TRY(p95, store::read_unsigned(*p95_node, UINT32_MAX));
    // Two limits give two messages: 5000000000 already fails above as an integer out of range,
    // while 1000001 fits 32 bits and is refused here. 1000000 itself passes.
    if (p95 > kMaxEncodeP95Us) return std::unexpected(Fault{"encode p95 out of range", p95_node->token});
    caps.encode_p95_us = static_cast<std::uint32_t>(p95);
    QM_READ_TRY(day, store::require_unsigned(fields, "probedDay", UINT32_MAX));
    caps.probed_day = static_cast<std::uint32_t>(day);
    // Must come after the last require, since a key not yet taken counts as unknown.
    QM_READ_CHECK(fields.finish());
    return caps;
}

Read<std::optional<LinkMemoryCache>> read_link_memory(const JsonNode& node) {
    if (store::is_null(node)) return std::nullopt;
    QM_READ_TRY(fields, Fields::of(node));
    LinkMemoryCache memory;
    QM_READ_TRY(bps_node, fields.require("bps"));
    QM_READ_TRY(bps, store::read_unsigned(*bps_node, UINT32_MAX));
    // Both ends of the range are accepted. The read above has already bounded the value to 32
    // bits, so the cast below loses nothing.
    if (bps < kMinLinkBps || bps > kMaxLinkBps) return std::unexpected(Fault{"link rate out of range", bps_node->token});
    memory.bps = static_cast<std::uint32_t>(bps);
    QM_READ_TRY(day, store::require_unsigned(fields, "recordedDay", UINT32_MAX));
    memory.recorded_day = static_cast<std::uint32_t>(day);
    QM_READ_CHECK(fields.finish());
    return memory;
}

Read<std::optional<std::array<std::uint8_t, 16>>> read_link_prompt_dismissed(const JsonNode& node) {
    if (store::is_null(node)) return std::nullopt;
    QM_READ_TRY(text, store::read_string(node));
    auto key = parse_hex16_lower(text);
    if (!key) return std::unexpected(Fault{"expected 32 lowercase hex", node.token});
    return key;
}

void write_encoder_caps(store::JsonWriter& w, const EncoderCapsCache& caps) {
    w.begin_object().field("gpu", format_gpu_id(caps.gpu_vendor, caps.gpu_device)).key("driver").begin_array();
    for (const auto part : caps.driver) w.value(part);
    w.end_array()
        .field("maxPreset", enum_name(caps.max_preset))
        .field("encodeP95Us", caps.encode_p95_us)
        .field("probedDay", caps.probed_day)
        .end_object();
}

void write_link_memory(store::JsonWriter& w, const LinkMemoryCache& memory) {
    w.begin_object().field("bps", memory.bps).field("recordedDay", memory.recorded_day).end_object();
}

}  // namespace qm::portable::settings
