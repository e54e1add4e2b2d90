#pragma once
// Which error-correction stream a link carries: the tag and the stream's 64-bit identity. The link keeps the
// one value (MediaLink::fec_stream); the error-correction state reads and replaces it through the link.
// Only the identity names a stream: a change of the tag alone is the same stream.

#include <cstdint>

namespace qm::transport {

enum class FecStreamTag : std::uint8_t { Off = 0, On = 1, Unset = 2 };

struct FecStreamSetting {
    FecStreamTag tag{FecStreamTag::Unset};
    std::uint64_t identity{0};
    friend bool operator==(const FecStreamSetting&, const FecStreamSetting&) = default;
};

}  // namespace qm::transport
