/*
 * Decides from in-memory tables which sources may attempt a connection and which connections get a
 * place. `screen_attempt` judges an attempt by its source and records it when it passes;
 * `admit_connection` also has the peer's id, and may push out an unknown peer to make room.
 * `note_authenticated` and `remember_known_peer` feed the tables of known sources, which are
 * spared the prefix and global limits. Nothing here locks, and even checks can expire entries, so
 * the caller must serialize the calls.
 */
#include "transport/admission/admission_state.hpp"

#include <algorithm>
#include <limits>

namespace qm::transport {
namespace {

// Saturates: 3 gives 6, but 2147483648 gives 4294967295, where plain doubling would wrap to 0 and
// turn a huge limit into none allowed.
std::uint32_t doubled(std::uint32_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max()
                                                             : 2 * v;
}

// A `now` earlier than `then` gives age zero and not a negative duration.
rt::Duration age_of(Instant then, Instant now) {
    return now > then ? now - then : rt::Duration::zero();
}

}  // namespace

AdmissionState::AdmissionState(const AdmissionLimits& limits) : limits_(limits) {}

bool AdmissionState::is_penalized(const SourceKey& source, Instant now) {
    const PenaltyEntry* entry = penalties_.find(source);
    if (entry == nullptr) return false;
    // The hold ends exactly at `hold_until`: at that instant the entry is dropped and the source
    // is free again.
    if (now < entry->hold_until) return true;
    penalties_.erase(source);
    return false;
}

std::size_t AdmissionState::count_source_connections(const SourceKey& source) const {
    return static_cast<std::size_t>(std::count_if(
        records_.begin(), records_.end(), [&](const ConnectionRecord& r) { return r.source == source; }));
}

bool AdmissionState::lookup_known_source(const SourceKey& source) const {
    if (known_sources_.contains(source)) return true;
    // Only with this tag are the source's bytes a peer id that can be looked up among the known
    // endpoints.
    if (source.tag != SourceTag::EndpointId) return false;
    p2p::PeerId id;
    id.bytes = source.bytes;
    return known_endpoints_.contains(id);
}

// Returns the first limit that fails and records no attempt. The counts cover earlier attempts
// only, hence `>=`: with a limit of 5, five in the window refuse the sixth.
AttemptVerdict AdmissionState::source_checks(const SourceKey& source, Instant now, bool known) {
    const auto& l = limits_;
    if (is_penalized(source, now)) return AttemptVerdict::Penalized;
    if (count_source_connections(source) >= l.per_source_concurrent) return AttemptVerdict::SourceBusy;
    if (RateEntry* entry = per_source_.find(source)) {
        if (entry->window.expire(now, l.rate_window) >= l.per_source_new_per_window)
            return AttemptVerdict::SourceRate;
    }
    // Unknown IPv6 sources also share limits with their prefix, so changing addresses inside it
    // does not give a fresh allowance. The prefix gets twice a single source's limits: with
    // per_source_concurrent 3, six connections from it refuse the next.
    if (!known && source.tag == SourceTag::Ipv6Prefix) {
        const Prefix48 prefix = source.prefix48();
        const auto in_prefix =
            std::count_if(records_.begin(), records_.end(), [&](const ConnectionRecord& r) {
                return r.source.tag == SourceTag::Ipv6Prefix && r.source.prefix48() == prefix;
            });
        if (static_cast<std::uint64_t>(in_prefix) >= doubled(l.per_source_concurrent))
            return AttemptVerdict::PrefixBusy;
        if (RateEntry* entry = per_prefix_.find(prefix)) {
            if (entry->window.expire(now, l.rate_window) >= doubled(l.per_source_new_per_window)) {
                return AttemptVerdict::PrefixRate;
            }
        }
    }
    return AttemptVerdict::Passed;
}

AttemptVerdict AdmissionState::check_attempt(const SourceKey& source, Instant now) {
    const bool known = lookup_known_source(source);
    if (const AttemptVerdict verdict = source_checks(source, now, known); verdict != AttemptVerdict::Passed) {
        return verdict;
    }
    // Uses `expire` where `screen_attempt` uses `admit`, so that asking does not use up a place in
    // the global window.
    if (!known && global_.expire(now, 1s) >= limits_.new_per_sec) return AttemptVerdict::GlobalRate;
    return AttemptVerdict::Passed;
}

AttemptVerdict AdmissionState::screen_attempt(const SourceKey& source, Instant now) {
    const auto& l = limits_;
    const bool known = lookup_known_source(source);
    if (const AttemptVerdict verdict = source_checks(source, now, known); verdict != AttemptVerdict::Passed) {
        return verdict;
    }
    // `admit` tests and records in one step, so it runs after the source checks: an attempt they
    // refuse costs no global allowance. Known sources are not counted here at all.
    if (!known && !global_.admit(now, 1s, l.new_per_sec)) return AttemptVerdict::GlobalRate;

    // Passed: record it.
    if (!last_sweep_ || (now >= *last_sweep_ && now - *last_sweep_ >= 1s)) sweep(now);
    // Looked up after the sweep, which may erase this very entry. The result of `admit` is ignored
    // because `source_checks` has already tested the window.
    RateEntry& own = per_source_.find_or_insert(source, [] { return RateEntry{}; });
    own.last_seen = now;
    (void)own.window.admit(now, l.rate_window, l.per_source_new_per_window);
    // Known sources are left out, so they do not use up their prefix's allowance.
    if (!known && source.tag == SourceTag::Ipv6Prefix) {
        RateEntry& shared = per_prefix_.find_or_insert(source.prefix48(), [] { return RateEntry{}; });
        shared.last_seen = now;
        (void)shared.window.admit(now, l.rate_window, doubled(l.per_source_new_per_window));
    }
    return AttemptVerdict::Passed;
}

bool AdmissionState::note_refusal(const SourceKey& source, Instant now) {
    return refusals_.may_write(source, !lookup_known_source(source), now);
}

bool AdmissionState::refusal_is_silent(const SourceKey& source, Instant now) const {
    return refusals_.silent(source, !lookup_known_source(source), now);
}

// Run from `screen_attempt` at most once a second; it bounds how long idle rate entries stay.
void AdmissionState::sweep(Instant now) {
    last_sweep_ = now;
    const auto length = limits_.rate_window;
    // An entry goes only when its window is empty, so no attempt that still counts is forgotten.
    auto expired = [&](RateEntry& e) { return e.window.expire(now, length) == 0; };
    per_source_.erase_if(expired);
    per_prefix_.erase_if(expired);
    per_endpoint_.erase_if(expired);
}

std::optional<Admitted> AdmissionState::admit_connection(const SourceKey& source, const p2p::PeerId& remote,
                                                         Instant now) {
    const auto& l = limits_;
    if (is_penalized(source, now)) return std::nullopt;
    RateEntry& endpoint = per_endpoint_.find_or_insert(remote, [] { return RateEntry{}; });
    endpoint.last_seen = now;
    // An attempt admitted to this window stays counted even when a later check refuses the
    // connection.
    if (!endpoint.window.admit(now, l.rate_window, l.per_endpoint_per_window)) return std::nullopt;
    // Tested again because other connections may have been admitted since the attempt was
    // screened.
    if (count_source_connections(source) >= l.per_source_concurrent) return std::nullopt;
    // Known by peer id only. An unknown peer from a known source skips the prefix limit below but
    // still needs an open place.
    const bool known = known_endpoints_.contains(remote);
    if (!known && !lookup_known_source(source) && source.tag == SourceTag::Ipv6Prefix) {
        const Prefix48 prefix = source.prefix48();
        const auto in_prefix =
            std::count_if(records_.begin(), records_.end(), [&](const ConnectionRecord& r) {
                return r.source.tag == SourceTag::Ipv6Prefix && r.source.prefix48() == prefix;
            });
        if (static_cast<std::uint64_t>(in_prefix) >= doubled(l.per_source_concurrent)) return std::nullopt;
    }

    const std::size_t n = records_.size();
    const auto strangers = static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(), [](const ConnectionRecord& r) { return !r.known; }));
    // With max_concurrent 10 and reserved_known 4, strangers get 6 places while known peers may
    // fill all 10. The test keeps the subtraction from wrapping when the reserve is the larger.
    const std::size_t open_places =
        l.reserved_known > l.max_concurrent ? 0 : l.max_concurrent - l.reserved_known;
    if (!(n < l.max_concurrent && (known || strangers < open_places))) {
        // Records are appended as they are admitted, so the first stranger found is the oldest.
        // When known peers hold every place there is nobody to push out, and even a known newcomer
        // is refused.
        auto oldest = std::find_if(records_.begin(), records_.end(),
                                   [](const ConnectionRecord& r) { return !r.known; });
        if (oldest == records_.end()) return std::nullopt;
        const bool old_enough = age_of(oldest->admitted_at, now) >= 1s;
        // A stranger can replace only one admitted at least a second ago, which limits how fast
        // strangers displace each other; a known peer need not wait.
        if (!(old_enough || known)) return std::nullopt;
        // The slot is copied first because erasing the record drops its reference.
        // `slot_watch_task` finds the slot Revoked and closes the connection.
        auto slot = oldest->slot;
        records_.erase(oldest);
        slot->leave(SlotState::Revoked);
    }

    if (known) {
        known_endpoints_.set(remote, now);
        // A known peer that arrives from a new address makes that source known as well.
        known_sources_.set(source, KnownSourceEntry{remote, now});
    }
    // Numbers only count up, so a late `remove_record` for a revoked connection finds nothing and
    // cannot hit a newer one.
    Admitted admitted{next_number_++, std::make_shared<AdmissionSlot>(), known};
    records_.push_back(ConnectionRecord{now, admitted.slot, admitted.number, remote, known, source});
    return admitted;
}

void AdmissionState::remove_record(std::uint64_t number) {
    std::erase_if(records_, [&](const ConnectionRecord& r) { return r.number == number; });
}

void AdmissionState::note_authenticated(std::uint64_t number, Instant now) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const ConnectionRecord& r) { return r.number == number; });
    // The record may already have been revoked to make room; then no authentication is noted.
    if (it == records_.end()) return;
    // Keeps the source with the peer id, so that `remember_known_peer` can mark it known later.
    authenticated_.set(it->remote, AuthenticatedEntry{it->source, now, now});
    if (known_endpoints_.contains(it->remote))
        known_sources_.set(it->source, KnownSourceEntry{it->remote, now});
}

void AdmissionState::penalize_source(const SourceKey& source, Instant now) {
    penalties_.erase(source);
    // Saturates, so that a very long hold ends at the clock's limit and does not wrap into the
    // past, where `is_penalized` would drop it at once.
    penalties_.set(source, PenaltyEntry{rt::saturating_add(now, limits_.penalty_hold), now});
}

void AdmissionState::remember_known_peer(const p2p::PeerId& id, Instant now) {
    known_endpoints_.set(id, now);
    const AuthenticatedEntry* auth = authenticated_.find(id);
    // The id becomes known in any case, but its source only after a recent authentication; an age
    // equal to the limit still counts.
    if (auth != nullptr && age_of(auth->first, now) <= kKnownSourceAge) {
        known_sources_.set(auth->source, KnownSourceEntry{id, now});
    }
}

}  // namespace qm::transport
