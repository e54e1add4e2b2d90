/*
 * Turns the outcome of each router request into two deadlines, the next request and the end of the
 * lease held, and gives the owner the earlier one to wake at. A success or failure moves the
 * deadlines, while expiry clears only the lease, so pending retries go on.
 */
#include "p2p/portmap/schedule.hpp"

#include <algorithm>

namespace qm::p2p::portmap {

namespace {
constexpr std::chrono::seconds kShortestRenewal{1};
}

RenewalSchedule::RenewalSchedule(RetryPolicy policy, std::chrono::seconds requested_lease) noexcept
    : policy_(policy), requested_lease_(requested_lease) {
    policy_.attempts = std::max(policy_.attempts, 1);
    policy_.first_retry = std::max(policy_.first_retry, kShortestRenewal);
    // Runs after first_retry is corrected, so the cap is never below the first delay or below one
    // second.
    policy_.longest_retry = std::max(policy_.longest_retry, policy_.first_retry);
}

void RenewalSchedule::start(rt::Instant now) noexcept {
    if (gave_up_) return;
    next_request_ = now;
}

void RenewalSchedule::mapped(rt::Instant now, std::chrono::seconds lifetime) noexcept {
    failures_ = 0;
    holds_lease_ = true;
    const auto basis = lifetime.count() > 0 ? lifetime : requested_lease_;
    next_request_ = rt::saturating_add(now, std::max<rt::Duration>(rt::Duration(basis) / 2, kShortestRenewal));
    if (lifetime.count() > 0) {
        lease_end_ = rt::saturating_add(now, lifetime);
    } else {
        lease_end_.reset();
    }
}

void RenewalSchedule::failed(rt::Instant now) noexcept {
    if (gave_up_) return;
    ++failures_;
    if (failures_ >= policy_.attempts) {
        gave_up_ = true;
        holds_lease_ = false;
        next_request_.reset();
        lease_end_.reset();
        return;
    }
    rt::Duration delay = policy_.first_retry;
    // With the defaults, failures 1 to 4 wait 15, 30, 60 and 120 s, and the fifth gives up above.
    // Doubling stops at the cap, so a large attempts value cannot overflow the delay.
    for (int i = 1; i < failures_ && delay < policy_.longest_retry; ++i) delay *= 2;
    next_request_ = rt::saturating_add(now, std::min<rt::Duration>(delay, policy_.longest_retry));
}

bool RenewalSchedule::expire(rt::Instant now) noexcept {
    if (!lease_end_ || now < *lease_end_) return false;
    lease_end_.reset();
    holds_lease_ = false;
    return true;
}

std::optional<rt::Instant> RenewalSchedule::next_wakeup() const noexcept {
    if (next_request_ && lease_end_) return std::min(*next_request_, *lease_end_);
    return next_request_ ? next_request_ : lease_end_;
}

}  // namespace qm::p2p::portmap
