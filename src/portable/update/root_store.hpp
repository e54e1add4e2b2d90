#pragma once
// The public web roots compiled into the program (PEM), the only roots besides the configuration's extra
// one that the updater's client trusts.

#include <cstddef>
#include <string_view>

namespace qm::portable::update {

std::string_view built_in_root_store() noexcept;
std::size_t built_in_root_count() noexcept;

}  // namespace qm::portable::update
