#pragma once
// Packet times that advance by exactly 10 ms while the chunk times agree with them within 5 ms. Chunk
// times more than 5 ms early pull the packet times back by at most 1 ms per packet (never before the
// chunk time); chunk times more than 15 ms late are followed only when that happens for 3 packets in a row,
// and then in one jump. A steady stream thus gets an even timeline that jitter in the audio engine's
// delivery does not shake, while a real jump of the source is followed.

#include <cstdint>

namespace qm::media {

class PtsSmoother {
  public:
    // The packet time for a chunk whose first sample was captured at `chunk_time_us`.
    std::uint64_t next(std::uint64_t chunk_time_us) noexcept;

  private:
    bool started_{false};
    std::uint64_t previous_{0};
    std::uint8_t late_count_{0};
};

}  // namespace qm::media
