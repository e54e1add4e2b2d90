#pragma once
// Defences against names that pass for someone else: runs shaped like a key's ShortId written with
// lookalike characters, and names that mix writing systems. Also the case-insensitive name comparison.

#include <string>
#include <string_view>

namespace qm::proto::text {

// The ASCII character that `c` imitates, after compatibility decomposition (full-width A folds to A,
// Cyrillic Ze to 3); `c` itself when it decomposes to more than one character or imitates nothing.
char32_t fold_confusable(char32_t c) noexcept;

// True when `c` folds to a character a ShortId or a hexadecimal key can hold: 0-9, A-Z or a-f.
bool is_short_id_lookalike(char32_t c) noexcept;

// Removes every run of four lookalikes, a separator, four, a separator and four (a ShortId's shape),
// rescanning after each removal. Ill-formed bytes count as separators.
void strip_short_id_lookalikes(std::string& text);

// True when the text has characters of two different scripts (Common, Inherited and Unknown count as none).
bool has_mixed_scripts(std::string_view text) noexcept;

// Equality after mapping each code point through the full lowercase mapping on its own (no context rules
// such as the final sigma, no normalisation, no confusable folding).
bool eq_ignoring_case(std::string_view a, std::string_view b);

}  // namespace qm::proto::text
