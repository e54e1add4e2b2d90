/*
 * Holds captured frames until an event query shows that the device has passed the work reading
 * them. A query pair moves in a circle: from the spares to the current slot when a query is ended,
 * into an entry together with the frame, and back to the spares when the entry is retired. Normal
 * progress comes from polling; waiting happens only when both entries are taken or at teardown.
 */
#include "media/fence.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

namespace qm::media {

namespace {

bool signalled(QueryState state) noexcept { return state != QueryState::Pending; }

}  // namespace

bool fence_wait(ImageDevice& device, Query& query, std::uint64_t limit_us, const rt::Clock& clock) {
    // The flush pushes queued commands to the device. With a limit of 0 this is the only read, as
    // the deadline is already reached at the loop's first check.
    if (signalled(device.read(query, true))) return true;
    // Capped so that the limit still fits a 64-bit count of nanoseconds; the addition saturates
    // too.
    const auto deadline = rt::saturating_add(clock.now(), std::chrono::microseconds(
                                                              std::min<std::uint64_t>(limit_us, INT64_MAX / 1000)));
    for (;;) {
        if (clock.now() >= deadline) return false;
        std::this_thread::yield();
        if (signalled(device.read(query, false))) return true;
    }
}

std::expected<GpuFence, MediaError> GpuFence::create(std::shared_ptr<ImageDevice> device,
                                                     std::shared_ptr<rt::Clock> clock) {
    GpuFence fence(device, std::move(clock));
    for (auto& spare : fence.spares_) {
        auto query = device->create_query();
        if (!query) return std::unexpected(query.error());  // the pairs made so far go with `fence`
        if (!*query) return std::unexpected(capture_failure("CreateQuery", 0));
        spare = QueryPair{device, std::move(*query)};
    }
    return fence;
}

GpuFence::~GpuFence() {
    // Without waiting: the entries' frames are closed as they go.
    for (auto& entry : entries_) close_frame(entry.frame);
}

std::size_t GpuFence::spare_pairs() const noexcept {
    std::size_t count = 0;
    for (const auto& spare : spares_) count += spare.has_value();
    return count;
}

void GpuFence::return_pair(QueryPair pair) noexcept {
    for (auto& spare : spares_) {
        if (!spare) {
            spare = std::move(pair);
            return;
        }
    }
    // All spares full: the pair is released.
}

bool GpuFence::end_current() noexcept {
    // A current pair not yet consumed by track is reused: its query is ended again and so covers
    // the later commands too.
    if (!current_) {
        for (auto& spare : spares_) {
            if (spare) {
                current_ = std::move(spare);
                // Moving out of an optional leaves it engaged, so the slot must be emptied
                // explicitly.
                spare.reset();
                break;
            }
        }
    }
    if (!current_) return false;
    current_->device->end(*current_->query);
    return true;
}

void GpuFence::track(FramePtr frame, std::uint64_t now_us) noexcept {
    std::optional<QueryPair> pair = std::exchange(current_, std::nullopt);
    if (!frame) {
        if (pair) return_pair(std::move(*pair));
        return;
    }
    if (!pair) {
        close_frame(frame);
        return;
    }
    // Work that is already done needs no entry and is not counted as tracked.
    if (signalled(read(*pair->query, false))) {
        close_frame(frame);
        return_pair(std::move(*pair));
        return;
    }
    ++counters_.tracked;
    std::size_t chosen = 0;
    if (!occupied(0)) {
        chosen = 0;
    } else if (!occupied(1)) {
        chosen = 1;
    } else {
        ++counters_.forced_waits;
        chosen = entries_[1].submitted_us < entries_[0].submitted_us ? 1 : 0;
        auto& older = entries_[chosen];
        if (!fence_wait(*older.pair.device, *older.pair.query, kFenceForcedWaitUs, *clock_)) ++counters_.abandoned;
        // Closes the older frame and gives its pair back before the entry is overwritten below.
        retire(chosen);
    }
    entries_[chosen] = Entry{std::move(frame), std::move(*pair), now_us};
}

bool GpuFence::poll(std::uint64_t now_us) noexcept {
    // The older occupied entry first (an empty one counts as infinitely new; entry 0 first on equal times).
    const auto age_key = [&](std::size_t i) { return occupied(i) ? entries_[i].submitted_us : UINT64_MAX; };
    const std::size_t first = age_key(1) < age_key(0) ? 1 : 0;
    for (const std::size_t i : {first, 1 - first}) {
        if (!occupied(i)) continue;
        auto& entry = entries_[i];
        if (signalled(read(*entry.pair.query, false))) {
            retire(i);
            continue;
        }
        // A time earlier than the submission counts as age 0 instead of wrapping to a huge one. At
        // 1500 us a pending entry is left alone, at 3000 us it gets a flushing read, and at 250000
        // us it is given up if that read is still pending.
        const std::uint64_t age = now_us > entry.submitted_us ? now_us - entry.submitted_us : 0;
        if (age < kFenceFlushAgeUs) continue;
        if (fence_wait(*entry.pair.device, *entry.pair.query, 0, *clock_)) {
            retire(i);
        } else if (age >= kFenceAbandonAgeUs) {
            ++counters_.abandoned;
            retire(i);
        }
    }
    return busy();
}

void GpuFence::retire(std::size_t index) noexcept {
    auto& entry = entries_[index];
    if (!entry.frame && !entry.pair.query) return;
    close_frame(entry.frame);
    QueryPair pair = std::move(entry.pair);
    entry = Entry{};
    if (pair.query) return_pair(std::move(pair));
}

void GpuFence::drain(std::uint64_t limit_us) noexcept {
    // The limit applies to each entry, so two stuck ones can take twice as long.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!occupied(i)) continue;
        if (!fence_wait(*entries_[i].pair.device, *entries_[i].pair.query, limit_us, *clock_)) ++counters_.abandoned;
        retire(i);
    }
}

}  // namespace qm::media
