#pragma once
// The names of an enumeration whose values count from 0: each value's camelCase word (what the page and the
// files read) and its CamelCase name (what log lines say), looked up by the value itself. A value outside the
// table reads as the fallback's names; a word that is none of them reads as nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::sys {

struct EnumNames {
    std::string_view word;
    std::string_view log_name;
};

template <class E, std::size_t N>
class NameTable {
  public:
    constexpr NameTable(const std::array<EnumNames, N>& names, E fallback)
        : names_(names), fallback_(fallback) {}

    constexpr std::string_view word(E value) const noexcept { return entry(value).word; }
    constexpr std::string_view log_name(E value) const noexcept { return entry(value).log_name; }
    constexpr std::optional<E> from_word(std::string_view word) const noexcept {
        for (std::size_t i = 0; i < N; ++i)
            if (names_[i].word == word) return static_cast<E>(i);
        return std::nullopt;
    }

  private:
    constexpr const EnumNames& entry(E value) const noexcept {
        const auto i = static_cast<std::size_t>(value);
        return names_[i < N ? i : static_cast<std::size_t>(fallback_)];
    }
    std::array<EnumNames, N> names_;
    E fallback_;
};

}  // namespace qm::sys
