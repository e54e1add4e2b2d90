/*
 * Puts one mutex around the admission tables and ties each admitted connection to its slot. A slot
 * is given up in one of two ways: `SlotGuard::release` removes its record and marks it Released,
 * or the tables revoke it to make room and `slot_watch_task` closes the connection. The mutex is
 * not recursive, so a function passed to `with_state` must not call a method that locks it again.
 */
#include "transport/admission/admission.hpp"

#include <algorithm>
#include <random>

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "transport/close_reason.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {
namespace {

// With max_concurrent 10 and reserved_known 4 this pool gets 8 permits and the open pool 12. With
// reserved_known 15 they get 20 and 0; the minimum keeps the subtraction below from wrapping.
std::size_t known_permits(const AdmissionLimits& l) {
    return 2 * std::min(l.max_concurrent, l.reserved_known);
}
std::size_t open_permits(const AdmissionLimits& l) {
    return 2 * std::size_t{l.max_concurrent} - known_permits(l);
}

}  // namespace

p2p::Task<p2p::ConnectionError> wait_for_close(std::shared_ptr<p2p::CloseWatch> watch) {
    co_return co_await watch->wait();
}

Admission::Admission(const AdmissionLimits& limits)
    : limits_(limits), state_(limits), open_pool_(open_permits(limits)), known_pool_(known_permits(limits)) {}

std::shared_ptr<Admission> Admission::create(const AdmissionLimits& limits) {
    return std::shared_ptr<Admission>(new Admission(limits));
}

bool Admission::silences_attempt(const SourceKey& source, Instant now) {
    std::lock_guard lock(mutex_);
    // A source that may still be written a refusal is not silenced, so the accept path gets to
    // answer it.
    if (!state_.refusal_is_silent(source, now)) return false;
    bool refused = state_.check_attempt(source, now) != AttemptVerdict::Passed;
    if (!refused) {
        const bool known = state_.lookup_known_source(source);
        // Only looks at the counts and takes no permit. A known source is refused here only when
        // both pools are empty.
        refused = open_pool_.available_permits() == 0 && !(known && known_pool_.available_permits() > 0);
    }
    if (refused) state_.refusals().count_silent();
    return refused;
}

void Admission::record_authenticated(MediaLink& link, Instant now) {
    if (!link.mark_authenticated()) return;
    auto guard = link.take_slot_guard();
    if (!guard) return;
    if (auto admission = guard->admission().lock()) {
        // Must come before `release`, which removes the record that `note_authenticated` looks up
        // by number.
        admission->with_state([&](AdmissionState& s) { s.note_authenticated(guard->number(), now); });
    }
    guard->release();
}

void Admission::penalize_source(const SourceKey& source, Instant now) {
    with_state([&](AdmissionState& s) { s.penalize_source(source, now); });
}

void Admission::remember_known_peer(const p2p::PeerId& id, Instant now) {
    with_state([&](AdmissionState& s) { s.remember_known_peer(id, now); });
}

void SlotGuard::release() noexcept {
    // `slot_` is reset at the end, so a second release does nothing.
    if (!slot_) return;
    if (auto admission = admission_.lock()) {
        admission->with_state([&](AdmissionState& s) { s.remove_record(number_); });
    }
    slot_->leave(SlotState::Released);
    slot_.reset();
    admission_.reset();
}

p2p::Task<void> slot_watch_task(std::weak_ptr<p2p::Connection> connection,
                                std::shared_ptr<AdmissionSlot> slot) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<p2p::CloseWatch> watch;
    // The strong reference lasts only for this statement, so the waiting task does not keep the
    // connection alive.
    if (auto strong = connection.lock()) watch = strong->close_watch();
    if (!watch) co_return;
    // The close wait as a select source: a child task that ends with the connection, aborted with us.
    rt::AbortOnDrop<p2p::ConnectionError> ended(rt::spawn(executor, wait_for_close(std::move(watch))));
    rt::SelectRng rng(std::random_device{}());
    auto picked = co_await rt::select(rt::SelectOrder::random(rng), rt::branch(ended),
                                      rt::branch(slot->notification()));
    if (picked.index() == 0) co_return;
    // A slot in another state, such as Released after authentication, leaves the connection open.
    if (slot->state() == SlotState::Revoked) {
        if (auto strong = connection.lock()) strong->close(kCloseRefused);
    }
}

}  // namespace qm::transport
