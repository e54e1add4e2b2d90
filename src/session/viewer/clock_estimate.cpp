/*
 * Estimates the offset between the local and the streamer's clock from matched pings and pongs.
 * remember_ping must run for each ping sent, since on_pong accepts only what it finds there;
 * streamer_now then applies the held sample to a local time.
 */
#include "session/viewer/clock_estimate.hpp"

#include "proto/reader.hpp"

namespace qm::session::viewer {

void ClockEstimate::remember_ping(std::uint64_t sent_at, std::uint32_t id) noexcept {
    pending_[next_] = Pending{true, sent_at, id};
    next_ = (next_ + 1) % kPendingPings;
}

bool ClockEstimate::on_pong(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint32_t id,
                            std::uint64_t now) noexcept {
    Pending* match = nullptr;
    for (Pending& p : pending_) {
        if (p.present && p.id == id && p.sent_at == t1) match = &p;
    }
    if (match == nullptr) return false;
    // Cleared before the time checks, so a pong with impossible times uses up its ping too.
    match->present = false;
    const std::uint64_t t4 = now;
    constexpr std::uint64_t kMax = proto::kMaxWireTimeUs;
    if (t1 > kMax || t2 > kMax || t3 > kMax || t4 > kMax || t3 < t2 || t4 < t1) return false;
    const std::uint64_t ours = t4 - t1;
    const std::uint64_t theirs = t3 - t2;
    if (theirs > ours) return false;  // a negative round trip
    // With t1 1000, t2 5300, t3 5400 and t4 1500, the round trip is 500 - 100 = 400 and the offset
    // (-4300 - 3900) / 2 = -4100.
    const std::uint64_t rtt = ours - theirs;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t sum = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(t1), static_cast<std::int64_t>(t2), &a) ||
        __builtin_sub_overflow(static_cast<std::int64_t>(t4), static_cast<std::int64_t>(t3), &b) ||
        __builtin_add_overflow(a, b, &sum)) {
        return false;
    }
    if (estimate_ && (now > estimate_->estimated_at ? now - estimate_->estimated_at : 0) < kFreshUs &&
        estimate_->rtt_us < rtt) {
        return true;
    }
    estimate_ = ClockSample{sum / 2, rtt, now};
    return true;
}

std::optional<std::uint64_t> ClockEstimate::streamer_now(std::uint64_t local_now) const noexcept {
    if (!estimate_) return std::nullopt;
    // 128 bits hold the result for every input, so the range checks below can be made after the
    // subtraction.
    const __int128 streamer = static_cast<__int128>(local_now) - estimate_->offset_us;
    if (streamer < 0) return std::nullopt;
    if (streamer > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<std::uint64_t>(streamer);
}

}  // namespace qm::session::viewer
