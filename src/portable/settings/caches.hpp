#pragma once
// Facts the application remembers between runs inside the settings: the hardware encoder's capabilities,
// the last measured link rate, and the key of the executable location whose link prompt was dismissed.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "portable/settings/settings.hpp"
#include "portable/store/json_reader.hpp"
#include "portable/store/json_writer.hpp"

namespace qm::portable::settings {

inline constexpr std::uint32_t kMaxEncodeP95Us = 1'000'000;
inline constexpr std::uint32_t kMinLinkBps = 100'000;
inline constexpr std::uint32_t kMaxLinkBps = 200'000'000;

struct GpuId {
    std::uint16_t vendor{0};
    std::uint16_t device{0};
    friend bool operator==(const GpuId&, const GpuId&) = default;
};

// "vvvv:dddd" in lowercase hexadecimal; "expected vvvv:dddd" without a colon, else "expected lowercase hex".
std::expected<GpuId, const char*> parse_gpu_id(std::string_view text);
std::string format_gpu_id(std::uint16_t vendor, std::uint16_t device);

// The first 16 bytes of SHA-256 over the path made comparable: extended and network prefixes stripped
// (a network path keeps two leading backslashes), each character lower-cased by its full Unicode mapping,
// '/' and '\' written as '\' with runs of them folded into one.
std::array<std::uint8_t, 16> cache_key_for_path(const std::filesystem::path& path);

// Strict readers: null gives none; an object must hold each key exactly once and no other.
store::Read<std::optional<EncoderCapsCache>> read_encoder_caps(const store::JsonNode& node);
store::Read<std::optional<LinkMemoryCache>> read_link_memory(const store::JsonNode& node);
// Null gives none; a string of exactly 32 lowercase hexadecimal digits, else "expected 32 lowercase hex".
store::Read<std::optional<std::array<std::uint8_t, 16>>> read_link_prompt_dismissed(const store::JsonNode& node);

void write_encoder_caps(store::JsonWriter& w, const EncoderCapsCache& caps);
void write_link_memory(store::JsonWriter& w, const LinkMemoryCache& memory);

}  // namespace qm::portable::settings
