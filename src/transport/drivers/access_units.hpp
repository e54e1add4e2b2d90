#pragma once
// Cutting an H.264 Annex B byte stream into access units, so that a clip on disk can be sent frame by frame
// as an encoder would hand them over.
//
// A unit starts at the start code (00 00 01, or 00 00 00 01) of its first NAL unit and runs to the start of
// the next unit; the units partition the stream from its first start code to its end. A new unit begins,
// once the current one holds a coded slice, at an access unit delimiter, SEI, sequence or picture parameter
// set (NAL types 6 to 9 and 14 to 18), or at a slice (types 1 and 5) whose first_mb_in_slice is 0. A unit
// holding an IDR slice (type 5) is a key frame. Bytes before the first start code belong to no unit
// (`leading_bytes`).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::transport {

struct AccessUnit {
    std::size_t offset{0};
    std::size_t size{0};
    bool key_frame{false};
    friend bool operator==(const AccessUnit&, const AccessUnit&) = default;
};

struct AccessUnits {
    std::vector<AccessUnit> units;
    std::size_t leading_bytes{0};
};

AccessUnits split_access_units(std::span<const std::uint8_t> stream);

}  // namespace qm::transport
