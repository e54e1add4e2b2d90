#pragma once
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::proto {

// The byte position of the first byte that does not begin a well-formed sequence, or nothing when the whole
// text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept { return !first_invalid_utf8(text).has_value(); }

}  // namespace qm::proto
