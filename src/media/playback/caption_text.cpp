/*
 * Builds the caption and title texts from a received name: the name is filtered one decoded
 * character at a time, then joined with the short id and, where scripts mix, a warning. The script
 * check reads the name as received, so characters lost to cleaning or to the length limit still
 * count.
 */
#include "media/playback/caption_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "proto/ids.hpp"
#include "proto/text/spoof.hpp"
#include "proto/text/unicode.hpp"

namespace qm::media {

namespace {

// Both ends of a range are included. U+2060 to U+206F covers the isolates, so a name cannot carry
// a U+2069 that closes the title's isolate early.
constexpr std::array<std::pair<char32_t, char32_t>, 19> kRemovedRanges{{
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
    {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F}, {0x2800, 0x2800}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
}};

}  // namespace

bool is_removed_from_names(char32_t c) {
    for (const auto& [low, high] : kRemovedRanges) {
        if (c >= low && c <= high) return true;
    }
    return false;
}

std::string clean_display_name(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(std::min(name.size(), kMaxCaptionNameBytes));
    std::size_t at = 0;
    while (at < name.size()) {
        const auto decoded = proto::text::decode_at(name, at);
        // Advanced before the `continue` below, or a skipped character would be decoded forever.
        at = decoded.end;
        if (decoded.value == proto::text::kIllFormed || is_removed_from_names(decoded.value)) continue;
        // The limit counts bytes: at 126 bytes a three-byte character would make 129, so the name
        // ends there. Stopping, not skipping, keeps later shorter characters from slipping in
        // after a gap.
        if (cleaned.size() + (decoded.end - decoded.begin) > kMaxCaptionNameBytes) break;
        cleaned.append(name.substr(decoded.begin, decoded.end - decoded.begin));
    }
    return cleaned;
}

CaptionTexts caption_texts(std::string_view name, std::uint64_t short_id) {
    const bool mixed = proto::text::has_mixed_scripts(name);
    const std::string id = proto::short_id_text(short_id);
    CaptionTexts texts{clean_display_name(name), " \u00B7 " + id, id};
    if (mixed) {
        texts.wide += " \u26A0 mixed script";
        texts.narrow += " \u26A0";
    }
    return texts;
}

std::string stage_title(const std::optional<TitleTile>& tile) {
    if (!tile) return "Quillmere";
    std::string title = "\u2068";
    title += clean_display_name(tile->name);
    title += "\u2069 \u00B7 ";
    title += proto::short_id_text(tile->short_id);
    if (proto::text::has_mixed_scripts(tile->name)) title += " \u26A0 mixed script";
    return title;
}

}  // namespace qm::media
