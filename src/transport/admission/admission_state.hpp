#pragma once
// The admission tables and the decisions made on them. Every call expects the caller to hold the
// admission mutex (Admission::lock) for one short scope with no wait inside; nothing here waits or logs.
//
// Every table is bounded (1024 entries, 256 penalties) and every rate window holds at most its limit, so
// memory stays bounded however many sources knock. Full tables evict their oldest entry; they never refuse.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/quic.hpp"
#include "rt/clock.hpp"
#include "transport/admission/bounded_table.hpp"
#include "transport/admission/rate_window.hpp"
#include "transport/admission/refusal_limiter.hpp"
#include "transport/admission/slot.hpp"
#include "transport/source_key.hpp"
#include "transport/tuning.hpp"

namespace qm::transport {

using rt::Instant;
using Prefix48 = std::array<std::uint8_t, 6>;

inline constexpr std::size_t kTableCapacity = 1024;
inline constexpr std::size_t kPenaltyCapacity = 256;
inline constexpr rt::Duration kKnownSourceAge = 600s;

struct ConnectionRecord {
    Instant admitted_at;
    std::shared_ptr<AdmissionSlot> slot;
    std::uint64_t number{0};
    p2p::PeerId remote;
    bool known{false};
    SourceKey source;
};

struct RateEntry {
    RateWindow window;
    Instant last_seen;
};
struct PenaltyEntry {
    Instant hold_until;
    Instant imposed_at;
};
struct KnownSourceEntry {
    p2p::PeerId id;
    Instant at;
};
struct AuthenticatedEntry {
    SourceKey source;
    Instant first;
    Instant last;
};

namespace detail {
struct RateTime {
    Instant operator()(const RateEntry& e) const { return e.last_seen; }
};
struct InstantTime {
    Instant operator()(const Instant& t) const { return t; }
};
struct PenaltyTime {
    Instant operator()(const PenaltyEntry& e) const { return e.imposed_at; }
};
struct KnownSourceTime {
    Instant operator()(const KnownSourceEntry& e) const { return e.at; }
};
struct AuthenticatedTime {
    Instant operator()(const AuthenticatedEntry& e) const { return e.last; }
};
}  // namespace detail

// Why the accept path refused an attempt before its handshake, or that it passed.
enum class AttemptVerdict : std::uint8_t {
    Passed = 0,
    Penalized,
    SourceBusy,  // per-source concurrent connections
    SourceRate,  // per-source window
    PrefixBusy,  // strangers' connections in one /48
    PrefixRate,  // strangers' window per /48
    GlobalRate,  // strangers' new attempts per second
};

struct Admitted {
    std::uint64_t number{0};
    std::shared_ptr<AdmissionSlot> slot;
    bool known{false};
};

class AdmissionState {
  public:
    explicit AdmissionState(const AdmissionLimits& limits);

    bool is_penalized(const SourceKey& source, Instant now);
    static bool rate_window_admit(RateWindow& window, Instant now, rt::Duration length, std::uint32_t limit) {
        return window.admit(now, length, limit);
    }
    std::size_t count_source_connections(const SourceKey& source) const;
    bool lookup_known_source(const SourceKey& source) const;
    bool is_known_endpoint(const p2p::PeerId& id) const { return known_endpoints_.contains(id); }

    // The accept path's checks before a handshake, then (when they pass) its records: the sweep, the
    // per-source stamp and, for strangers with a tag-1 key, the /48 stamp. Refusals record nothing but may
    // drop expired stamps and an expired penalty.
    AttemptVerdict screen_attempt(const SourceKey& source, Instant now);
    // The same checks, recording nothing (the global window is read, not stamped): what screen_attempt
    // would answer now.
    AttemptVerdict check_attempt(const SourceKey& source, Instant now);

    // The accept path refuses `source`: true to write the refusal, false (counted) to answer with silence
    // because one was written within the refusal interval (refusal_limiter.hpp).
    bool note_refusal(const SourceKey& source, Instant now);
    // Whether a refusal to `source` would be answered with silence now; records nothing.
    bool refusal_is_silent(const SourceKey& source, Instant now) const;
    RefusalLimiter& refusals() noexcept { return refusals_; }
    const RefusalLimiter& refusals() const noexcept { return refusals_; }

    // After the handshake: refused (nullopt), or a place with its record number and slot. May revoke the
    // oldest stranger (its slot goes to revoked and its watcher closes that connection).
    std::optional<Admitted> admit_connection(const SourceKey& source, const p2p::PeerId& remote, Instant now);

    // Removes every record with `number`.
    void remove_record(std::uint64_t number);
    // For an authenticated connection whose record is still there.
    void note_authenticated(std::uint64_t number, Instant now);
    void penalize_source(const SourceKey& source, Instant now);
    void remember_known_peer(const p2p::PeerId& id, Instant now);

    const std::vector<ConnectionRecord>& records() const noexcept { return records_; }
    const AdmissionLimits& limits() const noexcept { return limits_; }
    std::size_t per_source_entries() const noexcept { return per_source_.size(); }
    std::size_t per_prefix_entries() const noexcept { return per_prefix_.size(); }
    std::size_t penalty_entries() const noexcept { return penalties_.size(); }
    std::size_t global_stamps() const noexcept { return global_.size(); }
    bool has_known_source(const SourceKey& source) const { return known_sources_.contains(source); }
    const AuthenticatedEntry* authenticated(const p2p::PeerId& id) const { return authenticated_.find(id); }

  private:
    void sweep(Instant now);
    // Checks 1 to 5 (penalty, source and /48 limits); the global window is the caller's.
    AttemptVerdict source_checks(const SourceKey& source, Instant now, bool known);

    AdmissionLimits limits_;
    RateWindow global_;
    std::vector<ConnectionRecord> records_;
    std::optional<Instant> last_sweep_;
    BoundedTable<SourceKey, RateEntry, SourceKeyHash, detail::RateTime> per_source_{kTableCapacity};
    BoundedTable<Prefix48, RateEntry, Prefix48Hash, detail::RateTime> per_prefix_{kTableCapacity};
    BoundedTable<p2p::PeerId, RateEntry, PeerIdHash, detail::RateTime> per_endpoint_{kTableCapacity};
    BoundedTable<p2p::PeerId, Instant, PeerIdHash, detail::InstantTime> known_endpoints_{kTableCapacity};
    BoundedTable<SourceKey, PenaltyEntry, SourceKeyHash, detail::PenaltyTime> penalties_{kPenaltyCapacity};
    BoundedTable<SourceKey, KnownSourceEntry, SourceKeyHash, detail::KnownSourceTime> known_sources_{
        kTableCapacity};
    BoundedTable<p2p::PeerId, AuthenticatedEntry, PeerIdHash, detail::AuthenticatedTime> authenticated_{
        kTableCapacity};
    std::uint64_t next_number_{0};
    RefusalLimiter refusals_;
};

}  // namespace qm::transport
