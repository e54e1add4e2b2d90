#pragma once
// Mixes the monitor streams of several sink inputs (one program's outputs) into one 48 kHz stereo stream.
//
// Each member writes at its own cursor, counted in output frames; its samples are added to what the others
// wrote there. Output is released up to the smallest cursor among the members that delivered within the
// last 40 ms, so a member that has gone quiet (paused, corked) holds nobody back for long; when it speaks
// again it starts at the released position. A member more than one second ahead of the released position
// loses what would go beyond it. A new member starts at the released position.
//
// Not thread-safe: the sound server's loop thread is its only user.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace qm::media {

class MixAccumulator {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr auto kQuietAfter = std::chrono::milliseconds(40);
    static constexpr std::uint64_t kMaxLeadFrames = 48'000;

    void add_member(std::uint32_t id, Instant now);
    void remove_member(std::uint32_t id);
    bool has_member(std::uint32_t id) const { return members_.contains(id); }
    std::size_t member_count() const { return members_.size(); }

    // Interleaved stereo samples from member `id`; `samples` null for a hole of `frames` frames.
    void write(std::uint32_t id, const float* samples, std::uint32_t frames, Instant now);

    // Appends the frames that are ready to `out` (interleaved stereo) and returns their count.
    std::size_t take(std::vector<float>& out, Instant now);

  private:
    struct Member {
        std::uint64_t cursor;
        Instant last_write;
    };
    std::map<std::uint32_t, Member> members_;
    std::deque<float> pending_;  // frames from `released_` on, interleaved
    std::uint64_t released_{0};
};

}  // namespace qm::media
