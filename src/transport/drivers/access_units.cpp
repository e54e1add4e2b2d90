#include "transport/drivers/access_units.hpp"

namespace qm::transport {

namespace {

struct Nal {
    std::size_t start{0};    // the first byte of its start code
    std::size_t payload{0};  // the NAL header byte
};

// Every NAL unit's start code; a zero byte just before 00 00 01 belongs to it (the four-byte form).
std::vector<Nal> find_nal_units(std::span<const std::uint8_t> s) {
    std::vector<Nal> nals;
    for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        std::size_t start = i;
        if (start > 0 && s[start - 1] == 0 && (nals.empty() || nals.back().payload < start - 1)) --start;
        nals.push_back({start, i + 3});
        i += 2;
    }
    return nals;
}

bool is_slice(std::uint8_t type) noexcept { return type == 1 || type == 5; }
bool opens_unit(std::uint8_t type) noexcept { return (type >= 6 && type <= 9) || (type >= 14 && type <= 18); }

}  // namespace

AccessUnits split_access_units(std::span<const std::uint8_t> stream) {
    AccessUnits result;
    const auto nals = find_nal_units(stream);
    if (nals.empty()) {
        result.leading_bytes = stream.size();
        return result;
    }
    result.leading_bytes = nals.front().start;
    bool has_slice = false;
    for (const auto& nal : nals) {
        if (nal.payload >= stream.size()) break;  // a start code at the very end carries nothing
        const std::uint8_t type = stream[nal.payload] & 0x1F;
        // first_mb_in_slice is the slice header's first field, ue(v): the value 0 is the single bit 1.
        const bool first_slice = is_slice(type) && nal.payload + 1 < stream.size() && (stream[nal.payload + 1] & 0x80);
        if (result.units.empty() || (has_slice && (opens_unit(type) || first_slice))) {
            if (!result.units.empty()) result.units.back().size = nal.start - result.units.back().offset;
            result.units.push_back({nal.start, 0, false});
            has_slice = false;
        }
        if (is_slice(type)) has_slice = true;
        if (type == 5) result.units.back().key_frame = true;
    }
    result.units.back().size = stream.size() - result.units.back().offset;
    return result;
}

}  // namespace qm::transport
