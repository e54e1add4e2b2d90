#pragma once
// The endpoint's admission state: a copy of the limits, the tables behind one mutex, and two permit pools.
//
// Pools, each twice its key: the open pool 2 x (max_concurrent - min(max_concurrent, reserved_known)),
// which every source may take from, and the known-peer pool 2 x min(max_concurrent, reserved_known),
// which known sources take from once the open pool is empty. The accept path only ever tries to take a
// permit; a permit returns to its pool when dropped.
//
// The streamer's calls (record_authenticated, penalize_source, remember_known_peer) take the lock
// themselves. Slot guards and watchers hold weak references, so a closed endpoint's state is not kept.

#include <memory>
#include <mutex>

#include "p2p/quic.hpp"
#include "rt/semaphore.hpp"
#include "transport/admission/admission_state.hpp"

namespace qm::transport {

class MediaLink;

class Admission : public std::enable_shared_from_this<Admission> {
  public:
    static std::shared_ptr<Admission> create(const AdmissionLimits& limits);

    // The tables, locked for one short scope.
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    // For the QUIC layer's screen of attempts that claim a validated address, before any TLS work: true
    // (counted as a silent refusal) when the accept path would refuse `source` now and already wrote it a
    // refusal within the refusal interval, so that the attempt can be dropped at the cost of a lookup.
    bool silences_attempt(const SourceKey& source, Instant now);

    rt::Semaphore& open_pool() noexcept { return open_pool_; }
    rt::Semaphore& known_pool() noexcept { return known_pool_; }
    const AdmissionLimits& limits() const noexcept { return limits_; }

    // Run by the streamer's peer control task once the viewer's Hello made the link authenticated: sets the
    // link's flag (once per link), notes the authentication, and gives the connection's slot back.
    void record_authenticated(MediaLink& link, Instant now);
    // Refuses `source` everywhere until now + penalty_hold; a repeated penalty restarts the hold.
    void penalize_source(const SourceKey& source, Instant now);
    // Marks `id` known; its source too when it authenticated at most 600 s ago.
    void remember_known_peer(const p2p::PeerId& id, Instant now);

  private:
    explicit Admission(const AdmissionLimits& limits);

    AdmissionLimits limits_;
    std::mutex mutex_;
    AdmissionState state_;
    rt::Semaphore open_pool_;
    rt::Semaphore known_pool_;
};

// The end of a connection, as a task whose join handle can be a select branch.
p2p::Task<p2p::ConnectionError> wait_for_close(std::shared_ptr<p2p::CloseWatch> watch);

// Waits until the connection ends or the slot's notification fires (looked at in random order on each
// wake-up); on a revoked slot with the connection still there, closes it with code 7.
p2p::Task<void> slot_watch_task(std::weak_ptr<p2p::Connection> connection,
                                std::shared_ptr<AdmissionSlot> slot);

}  // namespace qm::transport
