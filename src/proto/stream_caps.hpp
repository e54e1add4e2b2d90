#pragma once
// The capability bits a viewer announces in its Hello and the streamer grants in its Admit.

#include <cstdint>

namespace qm::proto {

inline constexpr std::uint16_t kCapsFecRx = 1;  // takes frames as forward-error-corrected shards
inline constexpr std::uint16_t kCapsRelay = 2;  // forwards the stream to children; only with kCapsFecRx

}  // namespace qm::proto
