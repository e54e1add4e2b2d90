#pragma once
// When the port mapper asks the router next, and how long a mapping it holds stays good.
//
// - The first request is due at start.
// - A granted lease is renewed at half its lifetime (never sooner than one second after it was granted, so a
//   router that grants tiny leases cannot make us ask in a tight loop). A lease without an expiry (lifetime
//   0, as UPnP routers that only keep permanent mappings grant) is renewed at half the lease we asked for,
//   so that a router that restarted and forgot it gets it back.
// - A failed request is retried after `first_retry`, doubling per consecutive failure up to `longest_retry`.
//   After `attempts` consecutive failures the schedule gives up: nothing more is due and any lease is
//   forgotten. A success resets the count.
// - A lease that was not renewed in time ends at its expiry (`expire`), even while retries go on.
// No clock of its own: every call takes `now`.

#include <chrono>
#include <optional>

#include "rt/clock.hpp"

namespace qm::p2p::portmap {

struct RetryPolicy {
    std::chrono::seconds first_retry{15};
    std::chrono::seconds longest_retry{600};
    int attempts{5};  // consecutive failures before giving up (at least 1)
};

class RenewalSchedule {
  public:
    RenewalSchedule(RetryPolicy policy, std::chrono::seconds requested_lease) noexcept;

    void start(rt::Instant now) noexcept;
    // The router granted a lease of `lifetime` (0: no expiry) at `now`.
    void mapped(rt::Instant now, std::chrono::seconds lifetime) noexcept;
    // A request made at `now` failed.
    void failed(rt::Instant now) noexcept;
    // Forgets a lease whose expiry `now` has reached; true when it did.
    bool expire(rt::Instant now) noexcept;

    // When the next request is due; none before start and after giving up.
    std::optional<rt::Instant> next_request() const noexcept { return next_request_; }
    // When the lease held ends; none when no lease is held or it has no expiry.
    std::optional<rt::Instant> lease_end() const noexcept { return lease_end_; }
    // The earlier of the two: when the owner must look again.
    std::optional<rt::Instant> next_wakeup() const noexcept;
    bool holds_lease() const noexcept { return holds_lease_; }
    bool gave_up() const noexcept { return gave_up_; }
    int consecutive_failures() const noexcept { return failures_; }

  private:
    RetryPolicy policy_;
    std::chrono::seconds requested_lease_;
    std::optional<rt::Instant> next_request_;
    std::optional<rt::Instant> lease_end_;
    bool holds_lease_{false};
    bool gave_up_{false};
    int failures_{0};
};

}  // namespace qm::p2p::portmap
