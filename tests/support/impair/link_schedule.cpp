/*
 * Decides the fate of each datagram as it arrives and keeps the survivors until they are due.
 * offer() makes its seeded draws first, then applies the losses, the hold limit, the token bucket
 * and the delays, and passes the bytes to hold(), which files them by release instant and order
 * number. The owner asks next_release() when to come back and take_due() for what is due by then.
 * Taking datagrams out also frees room under the hold limit, so an owner that only offers ends up
 * with drops.
 */
#include "support/impair/link_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace qm::testing::impair {

GilbertElliott GilbertElliott::bursts(double loss_rate, double mean_burst) {
    GilbertElliott chain;
    chain.bad_to_good = 1.0 / std::max(mean_burst, 1.0);
    // In the long run the chain is bad for p / (p + r) of the datagrams, which is the loss rate here.
    const double rate = std::clamp(loss_rate, 0.0, 1.0);
    // For a rate of 0.02 and bursts of 5, bad_to_good is 0.2 and this gives 0.02 * 0.2 / 0.98,
    // about 0.0041; 0.0041 / 0.2041 is 0.02 again. A rate of 1 is handled apart because it would
    // divide by zero.
    chain.good_to_bad = rate >= 1.0 ? 1.0 : std::min(1.0, rate * chain.bad_to_good / (1.0 - rate));
    chain.loss_in_good = 0;
    chain.loss_in_bad = 1;
    return chain;
}

namespace {

// The streams of one link; each link of a seed uses five consecutive ones.
enum Stream : std::uint64_t { kLoss, kBurst, kJitter, kReorder, kDuplicate, kStreamsPerLink };

}  // namespace

LinkSchedule::LinkSchedule(const Impairment& impairment, std::uint64_t seed, Instant start, std::uint64_t stream)
    : impairment_(impairment),
      loss_draws_(seed, stream * kStreamsPerLink + kLoss),
      burst_draws_(seed, stream * kStreamsPerLink + kBurst),
      jitter_draws_(seed, stream * kStreamsPerLink + kJitter),
      reorder_draws_(seed, stream * kStreamsPerLink + kReorder),
      duplicate_draws_(seed, stream * kStreamsPerLink + kDuplicate),
      bucket_(impairment.rate, start),
      in_order_floor_(start) {}

void LinkSchedule::configure(const Impairment& impairment, Instant now) {
    const auto& old_rate = impairment_.rate;
    const auto& new_rate = impairment.rate;
    if (old_rate.bits_per_second != new_rate.bits_per_second || old_rate.bucket_bytes != new_rate.bucket_bytes ||
        old_rate.queue_bytes != new_rate.queue_bytes) {
        // Replaced only when a rate field differs, so changing the delay alone does not reset the
        // bucket.
        bucket_ = TokenBucket(new_rate, now);
    }
    impairment_ = impairment;
}

Verdict LinkSchedule::offer(Instant now, std::span<const std::uint8_t> datagram) {
    ++counters_.offered;
    counters_.bytes_offered += datagram.size();

    // Every stream draws for every datagram, whatever is decided before it.
    const bool random_loss = loss_draws_.chance(impairment_.loss);
    const auto& chain = impairment_.burst;
    // The loss is judged in the state before the flip, so the first datagram meets the good state.
    const bool burst_loss = burst_draws_.chance(burst_bad_ ? chain.loss_in_bad : chain.loss_in_good);
    const bool flip = burst_draws_.chance(burst_bad_ ? chain.bad_to_good : chain.good_to_bad);
    if (flip) burst_bad_ = !burst_bad_;
    const double jitter_unit = jitter_draws_.unit();
    const bool reordered = reorder_draws_.chance(impairment_.reorder);
    const bool duplicated = duplicate_draws_.chance(impairment_.duplicate);

    Verdict verdict;
    if (random_loss) {
        ++counters_.lost_random;
        verdict.fate = Fate::LostRandom;
        return verdict;
    }
    if (burst_loss) {
        ++counters_.lost_burst;
        verdict.fate = Fate::LostBurst;
        return verdict;
    }
    const std::size_t copies = duplicated ? 2 : 1;
    // Checked before the bucket, so a datagram refused here spends no tokens. Both copies must
    // fit: with 200 bytes held and a limit of 250, another 100 are refused.
    if (held_bytes_ + copies * datagram.size() > impairment_.hold_limit_bytes) {
        ++counters_.hold_full;
        verdict.fate = Fate::HoldFull;
        return verdict;
    }
    const auto leaves = bucket_.admit(now, datagram.size());
    if (!leaves) {
        ++counters_.queue_full;
        verdict.fate = Fate::QueueFull;
        return verdict;
    }

    // A draw in [-jitter, +jitter]: the unit draw mapped onto 2 × jitter + 1 nanoseconds.
    const auto jitter = impairment_.jitter.count();
    // With a jitter of 30 ns, a draw of 0.5 gives 30.5, cut to 30, so the offset is 0.
    const auto offset = jitter > 0 ? static_cast<Duration::rep>(jitter_unit * static_cast<double>(2 * jitter + 1)) - jitter
                                   : Duration::rep{0};
    const auto delay = std::max<Duration::rep>(impairment_.delay.count() + offset, 0);
    Instant release = std::max(*leaves + Duration(delay), in_order_floor_);
    if (reordered) {
        // The gap is added after the floor was applied and the floor stays put. With a delay of
        // 200 ms and a gap of 5 ms, this one leaves at 205 ms and one offered 1 ms later at 201
        // ms.
        release += impairment_.reorder_gap;
        ++counters_.reordered;
    } else {
        in_order_floor_ = release;
    }

    ++counters_.passed;
    Bytes original(datagram.begin(), datagram.end());
    // Copied before the original is moved away on the next line.
    Bytes copy = duplicated ? original : Bytes{};
    hold(release, std::move(original));
    if (duplicated) {
        ++counters_.duplicated;
        hold(release, std::move(copy));
    }
    verdict.release = release;
    verdict.duplicated = duplicated;
    verdict.reordered = reordered;
    return verdict;
}

void LinkSchedule::hold(Instant release, Bytes datagram) {
    held_bytes_ += datagram.size();
    // The running number keeps keys unique, so datagrams with equal release instants all stay and
    // leave in the order they were filed.
    held_.emplace(std::pair{release, next_order_++}, std::move(datagram));
}

std::optional<Instant> LinkSchedule::next_release() const {
    if (held_.empty()) return std::nullopt;
    return held_.begin()->first.first;
}

std::vector<Bytes> LinkSchedule::take_due(Instant now) {
    std::vector<Bytes> due;
    while (!held_.empty() && held_.begin()->first.first <= now) {
        // Extracting the node lets the bytes be moved out instead of copied; their size is read
        // before that move.
        auto node = held_.extract(held_.begin());
        held_bytes_ -= node.mapped().size();
        counters_.bytes_released += node.mapped().size();
        ++counters_.released;
        due.push_back(std::move(node.mapped()));
    }
    return due;
}

}  // namespace qm::testing::impair
