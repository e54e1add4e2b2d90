/*
 * Finds the number that selects a store file's reader. The first member named "version" decides
 * even if the name is repeated, and large numbers are clamped rather than wrapped, so 4294967297
 * cannot pass for version 1.
 */
#include "portable/store/versioned_load.hpp"

namespace qm::portable::store {

std::optional<std::uint32_t> document_version(const JsonNode& root) {
    for (std::size_t i = 0; i < root.member_keys.size(); ++i) {
        if (root.member_keys[i] != "version") continue;
        const JsonNode& value = root.member_values[i];
        if (value.type == JsonNode::Type::BigUnsigned) return std::numeric_limits<std::uint32_t>::max();
        if (value.type != JsonNode::Type::Unsigned) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(value.unsigned_value, std::numeric_limits<std::uint32_t>::max()));
    }
    return std::nullopt;
}

}  // namespace qm::portable::store
