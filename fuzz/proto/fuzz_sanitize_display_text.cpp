// Random bytes through the display-text cleaning: a cleaned name is never empty, never longer than its byte
// limit or 32 grapheme clusters, always UTF-8, and holds no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/text/sanitize.hpp"
#include "proto/text/spoof.hpp"
#include "proto/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    using namespace qm::proto::text;
    if (size < 1) return 0;
    const NameLimit limit = data[0] & 1 ? NameLimit::Bytes64 : NameLimit::Bytes126;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cleaned = sanitize_display_text(input, limit);
    if (cleaned) {
        if (cleaned->empty() || cleaned->size() > name_limit_bytes(limit)) __builtin_trap();
        if (count_graphemes(*cleaned) > kMaxNameGraphemes) __builtin_trap();
        if (!is_valid_utf8(*cleaned)) __builtin_trap();
        for (char c : *cleaned) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();  // controls are dropped
        }
    }
    // The comparison and the script check take any bytes.
    (void)eq_ignoring_case(input, cleaned.value_or(""));
    (void)has_mixed_scripts(input);
    return 0;
}
