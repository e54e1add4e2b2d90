#pragma once
// Bounds what refusing a flooding source costs. A written refusal (the Initial's CONNECTION_CLOSE, made with
// the QUIC layer's Initial keys) costs about twenty times dropping the packet, so a source that keeps
// knocking gets at most one written refusal per kRefusalInterval; a stranger with an IPv6 key also at most
// one per /48 prefix, since one party holds many /64s. Further refusals within the interval are silence,
// counted. The outcome is the same (no connection); only the form of the answer differs, and a peer that
// waits a second before trying again always hears it.
//
// Bounded like the admission tables: 1024 sources and 1024 prefixes, the oldest forgotten first (a
// forgotten source is answered again). Not thread-safe: it lives inside AdmissionState, behind its mutex.

#include <cstdint>

#include "rt/clock.hpp"
#include "transport/admission/bounded_table.hpp"
#include "transport/source_key.hpp"

namespace qm::transport {

inline constexpr rt::Duration kRefusalInterval = std::chrono::seconds(1);

class RefusalLimiter {
  public:
    // True when a refusal may be written to `source` now, and records it (for a stranger with an IPv6 key,
    // its /48 too); false when one was written within the interval: the caller sends nothing.
    bool may_write(const SourceKey& source, bool stranger, rt::Instant now);
    // Whether a refusal to `source` would be silent now; records nothing.
    bool silent(const SourceKey& source, bool stranger, rt::Instant now) const;
    // A refusal answered with silence: one more in the count.
    void count_silent() noexcept { ++silent_; }

    // Forgets every refusal written (the counts stay): the next refusal to each source is written.
    void forget();

    std::uint64_t written() const noexcept { return written_; }
    std::uint64_t silenced() const noexcept { return silent_; }

  private:
    struct TimeOfInstant {
        rt::Instant operator()(const rt::Instant& t) const { return t; }
    };
    using Prefix = std::array<std::uint8_t, 6>;
    static bool recent(const rt::Instant* last, rt::Instant now);

    BoundedTable<SourceKey, rt::Instant, SourceKeyHash, TimeOfInstant> sources_{1024};
    BoundedTable<Prefix, rt::Instant, Prefix48Hash, TimeOfInstant> prefixes_{1024};
    std::uint64_t written_{0};
    std::uint64_t silent_{0};
};

}  // namespace qm::transport
