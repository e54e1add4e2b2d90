/*
 * Decides the fate of each incoming QUIC attempt and turns the surviving ones into
 * authenticated-or-closed peers. The accept loop screens an attempt without suspending, then
 * leaves its handshake to a detached task, so a slow client does not hold up the next attempt.
 * That task checks the proved identity, takes an admission slot, builds the media link and queues
 * an AcceptedPeer; a follow-up task enforces the authentication deadline. Admission limits live in
 * AdmissionState, reached through with_state, while permits from two pools bound the handshakes in
 * progress.
 */
#include "transport/endpoint/accept.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <random>

#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "transport/datagrams/tick_task.hpp"
#include "transport/log.hpp"
#include "transport/path/path_watch.hpp"

namespace qm::transport {
namespace {

rt::Instant now_on(const asio::any_io_executor& executor) {
    return rt::clock_for(executor)->now();
}

// Owns the Connecting for as long as the handshake runs: it lives in this coroutine's frame, so
// aborting the task destroys it too.
p2p::Task<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> finish_handshake(
    std::unique_ptr<p2p::Connecting> connecting) {
    co_return co_await connecting->established();
}

// Swallows whatever logging throws, so a logger failure cannot end the handshake task with an
// exception. If creating the static logger throws, the next call tries again.
void log_pre_auth_failure() {
    try {
        static const auto logger = transport_logger(std::string(kAcceptLogTarget));
        logger->debug(kPreAuthFailedText);
    } catch (...) {
    }
}

// A refusal decided by admission: written, or silence for a source that was written one within the
// refusal interval (a flood costs one written refusal per source and interval, not one per packet).
void refuse_checked(Admission& admission, p2p::Incoming& incoming, const SourceKey& source, rt::Instant now) {
    if (admission.with_state([&](AdmissionState& s) { return s.note_refusal(source, now); })) {
        incoming.refuse();
    } else {
        incoming.ignore();
    }
}

// Attempts that claim a validated address, screened by the QUIC layer before it checks their token: those
// the accept path would refuse in silence go at the cost of a lookup.
p2p::AttemptScreen attempt_screen(const std::shared_ptr<Admission>& admission,
                                  const asio::any_io_executor& executor) {
    // The endpoint keeps this screen, so it holds admission weakly and does not prolong its life.
    // True means silence. Once admission is gone, or for an address with no source key, it returns
    // false and the attempt takes the normal path.
    return [weak = std::weak_ptr<Admission>(admission),
            clock = rt::clock_for(executor)](const p2p::RemoteAddress& remote) {
        auto strong = weak.lock();
        const auto source = SourceKey::of(remote);
        return strong && source && strong->silences_attempt(*source, clock->now());
    };
}

// One attempt, steps 1 to 12 of the loop, without a pause.
void handle_attempt(const std::shared_ptr<Acceptor>& acceptor, std::unique_ptr<p2p::Incoming> incoming,
                    const asio::any_io_executor& executor) {
    // One reading serves the whole attempt: screening, refusal interval and the accepted_at from
    // which both later deadlines count.
    const rt::Instant now = now_on(executor);
    const p2p::RemoteAddress remote = incoming->remote();
    const auto source = SourceKey::of(remote);
    if (!source) {
        incoming->ignore();
        return;
    }
    // An unvalidated address may be spoofed, so it is answered before any admission state is read
    // or changed. A client that honours the Retry comes back as a new attempt with a validated
    // address.
    if (!incoming->validated()) {
        if (!incoming->retry()) incoming->refuse();
        return;
    }
    Admission& admission = *acceptor->admission;
    const AttemptVerdict verdict =
        admission.with_state([&](AdmissionState& s) { return s.screen_attempt(*source, now); });
    if (verdict != AttemptVerdict::Passed) {
        refuse_checked(admission, *incoming, *source, now);
        return;
    }
    const bool known =
        admission.with_state([&](AdmissionState& s) { return s.lookup_known_source(*source); });
    // The open pool is tried first for everyone, so known sources draw on their reserve only when
    // it is empty. With no open permit left, an unknown source is refused while a known one can
    // still get in.
    auto permit = admission.open_pool().try_acquire();
    if (!permit && known) permit = admission.known_pool().try_acquire();
    if (!permit) {
        refuse_checked(admission, *incoming, *source, now);
        return;
    }
    // Made before any link exists because the controller factory needs it now; pre_auth_handshake
    // connects it to the link later. Each attempt has its own, so rates of different connections
    // do not mix.
    auto rate = std::make_shared<ConnRate>();
    auto config = build_transport_config(
        acceptor->streamer_role,
        make_window_controller_factory(acceptor->cc, acceptor->shared->config().quic.initial_rtt, rate));
    if (!config) {
        refuse_checked(admission, *incoming, *source, now);
        return;
    }
    auto connecting = incoming->accept(**config);
    if (!connecting) return;  // the layer has answered as it sees fit; the permit goes back with `permit`
    PendingAttempt attempt{std::move(*connecting),
                           now,
                           std::move(rate),
                           std::move(*permit),
                           std::holds_alternative<p2p::RelayRemote>(remote),
                           *source};
    rt::spawn_detached(executor, pre_auth_handshake(acceptor, std::move(attempt)));
}

}  // namespace

bool accepted_peer_matches(const SourceKey& source, const p2p::PeerId& remote,
                           const std::optional<p2p::Bytes>& alpn) {
    // The comparison covers length as well as content, so a prefix of the protocol name fails, as
    // does a missing ALPN. Sources with another tag carry no claimed id to compare, so the proved
    // key stands by itself.
    if (!alpn || !std::ranges::equal(*alpn, kMediaProtocol)) return false;
    if (source.tag == SourceTag::EndpointId && source.bytes != remote.bytes) return false;
    return true;
}

p2p::Task<void> accept_loop(std::shared_ptr<Acceptor> acceptor) {
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = acceptor->shared->endpoint();
    // Installed before the first accept, so no attempt taken by this loop arrives ahead of the
    // screen.
    endpoint->set_attempt_screen(attempt_screen(acceptor->admission, executor));
    for (;;) {
        auto incoming = co_await endpoint->accept_next();
        if (!incoming) break;
        handle_attempt(acceptor, std::move(incoming), executor);
    }
}

// Runs one attempt from accepted handshake to queued peer. Each early exit after the handshake
// closes the connection with its own code: mismatch for a wrong protocol or identity, refused for
// admission or a failed hand-over.
p2p::Task<void> pre_auth_handshake(std::shared_ptr<Acceptor> acceptor, PendingAttempt attempt) {
    auto executor = co_await asio::this_coro::executor;
    // The permit returns to its pool with this frame, whatever the outcome, also when the task is dropped.
    rt::Semaphore::Permit permit = std::move(attempt.permit);
    // Counted from acceptance, not from the start of this task: with a 5 s limit, a task that
    // first runs 1 s late has 4 s left. The saturating sum keeps a huge limit from wrapping into
    // the past.
    const rt::Instant deadline = rt::saturating_add(attempt.accepted_at, acceptor->handshake_limit);

    std::shared_ptr<p2p::Connection> connection;
    {
        // This scope ends the race: leaving it after the limit fired drops the handle, which
        // aborts the handshake before the failure is logged.
        rt::AbortOnDrop<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> handshake(
            rt::spawn(executor, finish_handshake(std::move(attempt.connecting))));
        rt::Timer limit(executor);
        limit.arm_at(deadline);
        // The handshake is looked at first, so one that completed at the deadline counts as completed.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(handshake), rt::branch(limit));
        // Two results are nested here, the spawned task's and the handshake's, and both must hold.
        // Otherwise, or when the limit won, connection stays null.
        if (picked.index() == 0) {
            auto& outcome = std::get<0>(picked);
            if (outcome && *outcome) connection = std::move(**outcome);
        }
    }
    if (!connection) {
        log_pre_auth_failure();
        co_return;
    }

    const p2p::PeerId remote = connection->remote_identity();
    if (!accepted_peer_matches(attempt.source, remote, connection->alpn())) {
        connection->close(kClosePeerMismatch);
        co_return;
    }
    const rt::Instant now = now_on(executor);
    auto& admission = acceptor->admission;
    // A second decision is needed because the first screening ran before the handshake, when the
    // peer's key was unproved and other connections could still take places in the meantime.
    auto admitted = admission->with_state(
        [&](AdmissionState& s) { return s.admit_connection(attempt.source, remote, now); });
    if (!admitted) {
        connection->close(kCloseRefused);
        co_return;
    }
    rt::spawn_detached(executor, slot_watch_task(connection, admitted->slot));
    // An attempt that arrived through a relay starts as not direct, whatever paths the connection
    // has by now.
    const bool direct_path = !attempt.relayed_path && has_direct_path(*connection);
    auto link = new_media_link(connection, remote, direct_path,
                               SlotGuard(admission, admitted->slot, admitted->number), now);
    attempt.rate->set_link(link);
    link->set_self(link);
    rt::spawn_detached(executor, datagram_tick_task(link, connection));
    auto close_reason = std::make_shared<CloseCodeCell>();
    spawn_path_watch(executor, link);
    // The authentication deadline also counts from acceptance, so handshake time uses part of it:
    // 3 s of handshake out of 10 s leaves 7 s. Link and close cell are passed weakly, so this task
    // does not keep a finished peer alive.
    rt::spawn_detached(executor,
                       accept_follow_up_task(rt::saturating_add(attempt.accepted_at, acceptor->auth_deadline),
                                             link, close_reason));
    // Asked again with the proved identity; the lookup before the handshake had only the source
    // address.
    const bool known = admission->with_state([&](AdmissionState& s) { return s.is_known_endpoint(remote); });
    AcceptedPeer peer{attempt.accepted_at,           link,  close_reason,
                      ConnGuard(link, close_reason), known, attempt.source};
    // Does not wait for room, since waiting would hold the handshake permit. When the peer cannot
    // be queued, the code is recorded before the close, so the cell already has the reason when
    // the close takes effect.
    if (auto sent = acceptor->accepted.try_send(std::move(peer)); !sent) {
        close_reason->record(kCloseRefused);
        connection->close(kCloseRefused);
    }
}

p2p::Task<void> accept_follow_up_task(rt::Instant deadline, std::weak_ptr<MediaLink> link,
                                      std::weak_ptr<CloseCodeCell> close_reason) {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<p2p::Connection> connection;
    std::shared_ptr<p2p::CloseWatch> watch;
    {
        // The strong reference is confined to this block; held across the wait below, it would
        // keep the link alive until the deadline.
        auto strong = link.lock();
        if (!strong) co_return;
        connection = strong->connection();
        watch = strong->connection()->close_watch();
    }
    {
        rt::AbortOnDrop<p2p::ConnectionError> closed(rt::spawn(executor, wait_for_close(std::move(watch))));
        rt::Timer limit(executor);
        limit.arm_at(deadline);
        rt::SelectRng rng(std::random_device{}());
        // Either order will do here: if both are ready and the limit is picked, the checks below
        // still decide.
        auto picked =
            co_await rt::select(rt::SelectOrder::random(rng), rt::branch(closed), rt::branch(limit));
        if (picked.index() == 0) co_return;
    }
    auto strong = link.lock();
    // Authentication is read once, at the deadline, so the moment it happened before then makes no
    // difference. A link already gone leaves nothing to close.
    if (!strong || strong->authenticated()) co_return;
    auto cell = close_reason.lock();
    // The link can outlast the cell; a throwaway cell then takes the record and the connection is
    // still closed.
    if (!cell) cell = std::make_shared<CloseCodeCell>();
    cell->record(kCloseNotAuthenticated);
    strong->connection()->close(kCloseNotAuthenticated);
}

}  // namespace qm::transport
