/*
 * Sums several streams in one queue whose front is frame `released_`. `write` adds samples at the
 * member's own cursor and `take` removes the frames that the recently active members have all
 * passed. Cursors are absolute frame counts, so subtracting `released_` and doubling gives an
 * index into `pending_`.
 */
#include "media/linux/mix_accumulator.hpp"

#include <algorithm>
#include <limits>

namespace qm::media {

void MixAccumulator::add_member(std::uint32_t id, Instant now) {
    members_.insert_or_assign(id, Member{released_, now});
}

void MixAccumulator::remove_member(std::uint32_t id) { members_.erase(id); }

void MixAccumulator::write(std::uint32_t id, const float* samples, std::uint32_t frames, Instant now) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    Member& m = it->second;
    // A member that fell behind is moved up, which also keeps the unsigned offset below from
    // wrapping.
    m.cursor = std::max(m.cursor, released_);
    m.last_write = now;
    const std::uint64_t limit = released_ + kMaxLeadFrames;
    const std::uint64_t end = std::min<std::uint64_t>(m.cursor + frames, limit);
    if (end > m.cursor) {
        const std::uint64_t needed = (end - released_) * 2;
        if (pending_.size() < needed) pending_.resize(needed, 0.0f);
        // A hole still lengthens the queue with silence, so time passes for this member.
        if (samples != nullptr) {
            const std::size_t offset = (m.cursor - released_) * 2;
            const std::size_t count = (end - m.cursor) * 2;
            for (std::size_t i = 0; i < count; ++i) pending_[offset + i] += samples[i];
        }
    }
    // Advances by the full count even when frames were cut at the limit, so later samples keep
    // their place in time.
    m.cursor += frames;
}

std::size_t MixAccumulator::take(std::vector<float>& out, Instant now) {
    std::uint64_t ready = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, m] : members_) {
        if (now - m.last_write <= kQuietAfter) ready = std::min(ready, m.cursor);
    }
    // The maximum is left standing when no member wrote recently; nothing is released then.
    if (ready == std::numeric_limits<std::uint64_t>::max() || ready <= released_) return 0;
    // Cut frames can put a cursor past the queued samples, so the release stops at what is really
    // there.
    ready = std::min<std::uint64_t>(ready, released_ + pending_.size() / 2);
    const std::size_t frames = static_cast<std::size_t>(ready - released_);
    out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    released_ = ready;
    return frames;
}

}  // namespace qm::media
