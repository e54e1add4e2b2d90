/*
 * Runs a `ViewerSession` over a live link: what arrives becomes session inputs, and the actions
 * the session returns are carried out on the link. Three readers and a ticker all go through
 * `feed`, which performs the resulting actions in order before it returns. Control records and
 * closes pass through one queue to a single writer, while datagrams are sent directly. An
 * admission installs the frame checker and a stopped stream removes it, which decides whether
 * frames reach the session. `watch_for` sets up the clock, control channel and queue before the
 * first input, and at the end lets the writer finish before it stops the readers.
 */
#include "session/viewer/e2e_viewer_link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "proto/control_message.hpp"
#include "proto/envelope.hpp"
#include "proto/random.hpp"
#include "proto/viewer_message.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/frames/frame_intake.hpp"

namespace qm::session::viewer::e2e {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kTickPeriod = std::chrono::microseconds(kFeedbackPeriodUs);
constexpr rt::Duration kWriteDeadline = 1s;
constexpr rt::Duration kPingSpacing = 100ms;
constexpr std::uint32_t kLeftCode = 1;
constexpr std::uint8_t kLostFrameOutcome = 4;

// The code a connection end gives the session: the peer's application code, or none.
std::uint32_t session_code_of(const transport::CloseReason& reason) {
    // The result is 32 bits wide and `kNoCode` is one of its values. A peer code equal to it would
    // read as no code, and a larger one might not survive the cast, so both are reported as none.
    if (reason.kind != transport::CloseKind::ClosedByPeer ||
        reason.peer_code >= input::ConnectionClosed::kNoCode) {
        return input::ConnectionClosed::kNoCode;
    }
    return static_cast<std::uint32_t>(reason.peer_code);
}

}  // namespace

// The session is held by reference and must outlive the driver.
ViewerLinkDriver::ViewerLinkDriver(transport::LinkHandle link, ViewerSession& session, proto::VerifyingKey streamer,
                                   proto::PeerId viewer)
    : link_(std::move(link)), session_(session), streamer_(streamer), viewer_(viewer) {}

p2p::Task<void> ViewerLinkDriver::watch_for(rt::Duration duration, std::function<bool()> enough,
                                            rt::Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    clock_ = rt::clock_for(executor);
    auto opened = co_await link_->connection()->open_bi();
    if (!opened || !link_->claim_control()) {
        transport::close_connection_with_code(link_, transport::kCloseControlRules);
        co_return;
    }
    control_.emplace(
        transport::new_control_channel(link_.link, std::move(opened->send), std::move(opened->recv), clock_->now()));
    auto queue = rt::channel<Outgoing>(64);
    // Has to be in place before `Connected` is fed, since the actions that input brings may queue
    // records. They wait in the queue until the writer is spawned below.
    outgoing_ = std::move(queue.sender);

    HelloNonce nonce{};
    if (!proto::system_random().fill(nonce)) ++log_.send_failures;
    feed(input::Connected{transport::uses_relay_path(*link_->connection()), nonce});

    auto writer = rt::spawn(executor, write_records(std::move(queue.receiver)));
    std::vector<rt::JoinHandle<void>> readers;
    readers.push_back(rt::spawn(executor, read_records()));
    readers.push_back(rt::spawn(executor, read_frames()));
    readers.push_back(rt::spawn(executor, read_datagrams()));
    readers.push_back(rt::spawn(executor, tick()));

    const rt::Instant began = clock_->now();
    // The limit is tested first and wins over the other two conditions. `enough` is not called
    // until `duration` has passed: with 5 s and the default limit, it is asked from 5 s on and the
    // watch stops at 60 s even if it still returns false. Without `enough`, the watch stops at
    // `duration`.
    const auto watching = [&] {
        const rt::Duration watched = clock_->now() - began;
        if (watched >= limit) return false;
        return watched < duration || (enough && !enough());
    };
    while (watching() && !is_terminal(session_.state())) {
        co_await rt::sleep_for(10ms);
    }
    // Fed while the queue is still open, so that the leave message and the close it may bring can
    // go through the writer.
    feed(input::Leave{});
    // The writer ends once the queue is closed and empty, after the close the session asked for.
    outgoing_ = {};
    // The readers are still running during this wait. If one of them feeds the session now, a
    // record is counted as a send failure and a close goes straight to the connection, because
    // `outgoing_` is empty.
    auto written = co_await writer.join();
    (void)written;
    // `tick` loops forever and would never end by itself. All are aborted before the first join,
    // and the joins make sure that no task still uses the driver when this returns.
    for (auto& reader : readers) reader.abort();
    for (auto& reader : readers) {
        auto outcome = co_await reader.join();
        (void)outcome;
    }
}

// All actions of one input share the time read here. There is no suspension point between `handle`
// and the last action, and `perform` never calls `feed`, so handling one input does not nest
// another inside it.
void ViewerLinkDriver::feed(const ViewerSessionInput& input) {
    const std::uint64_t now_us = session_.clock_now(clock_->now());
    const ViewerActions actions = session_.handle(now_us, input);
    for (const ViewerAction& action : actions) perform(now_us, action);
}

void ViewerLinkDriver::perform(std::uint64_t now_us, const ViewerAction& action) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::SendHello>) {
                proto::Hello hello;
                hello.app_version = proto::AppVersion{1, 0, 0};
                // The session's `stream_id` goes out as the hello nonce. `check_streamer_record`
                // puts the same value into the signature binding, so the two must stay in step.
                hello.hello_nonce = proto::ZeroizingArray<proto::kHelloNonceSize>(std::span(a.stream_id));
                hello.caps = a.identity.value16;
                hello.name = a.identity.display_name;
                // No stream has been admitted at this point, so the Hello goes out with sequence 0
                // and a blank tag; the later messages use the session's own sequence and stream
                // tag.
                queue_record(proto::encode_viewer_control_message(0, proto::StreamId8{}, hello));
            } else if constexpr (std::is_same_v<A, action::SendKeyframeRequest>) {
                log_.keyframe_requests.push_back(now_us);
                queue_record(proto::encode_viewer_control_message(a.seq, session_.stream_tag(), proto::ViewerNoticeB{}));
            } else if constexpr (std::is_same_v<A, action::SendLeave>) {
                queue_record(proto::encode_viewer_control_message(a.seq, session_.stream_tag(), proto::ViewerNoticeC{}));
            } else if constexpr (std::is_same_v<A, action::SendFeedback>) {
                log_.feedback_sent.push_back(a.report);
                send(proto::encode_feedback(a.report));
            } else if constexpr (std::is_same_v<A, action::SendClockPing>) {
                auto ping = proto::encode_clock_ping(proto::ClockPing{a.id, a.t1_us});
                // An encoding error is passed on to `send`, which counts it, so that datagram
                // failures are tallied in one place.
                if (!ping) return send(std::unexpected(ping.error()));
                send(std::vector<std::uint8_t>(ping->begin(), ping->end()));
            } else if constexpr (std::is_same_v<A, action::SendClockPong>) {
                // Keeps the send time from falling below the receive time: with a receive time of
                // 1000 and a clock reading of 990, the pong says 1000 and the hold is 0 instead of
                // negative. The session's t1 and t2 become the wire's t0 and t1.
                const std::uint64_t sent_at = std::max(session_.clock_now(clock_->now()), a.t2_us);
                auto pong = proto::encode_clock_pong(proto::ClockPong{a.id, a.t1_us, a.t2_us, sent_at});
                if (!pong) return send(std::unexpected(pong.error()));
                send(std::vector<std::uint8_t>(pong->begin(), pong->end()));
            } else if constexpr (std::is_same_v<A, action::FrameAccepted>) {
                // The number comes from `on_frame`, which sets it around its call to `feed`.
                if (frame_in_hand_) log_.accepted_frames.push_back(*frame_in_hand_);
            } else if constexpr (std::is_same_v<A, action::Admitted>) {
                // Replaces any earlier checker, so frames are judged by the tag of the latest
                // admission.
                checker_.emplace(streamer_, a.stream_tag);
            } else if constexpr (std::is_same_v<A, action::StreamStopped>) {
                checker_.reset();
            } else if constexpr (std::is_same_v<A, action::CloseConnection>) {
                log_.close_codes.push_back(a.code);
                // Queued behind the records already waiting, so they are written first. If the
                // queue is gone or refuses the item, the connection is closed directly and the
                // close is not lost.
                if (!outgoing_ || !outgoing_.try_send(Close{a.code})) {
                    transport::close_connection_with_code(link_, a.code);
                }
            } else if constexpr (std::is_same_v<A, action::StatusChanged>) {
                log_.statuses.push_back(a.status);
            } else if constexpr (std::is_same_v<A, action::AudioAccepted>) {
                // No audio is fed.
            } else {
                ++log_.unhandled;  // DialAt and the relaying actions
            }
        },
        action);
}

void ViewerLinkDriver::queue_record(proto::ProtoResult<proto::ZeroizingBytes> record) {
    // `try_send` is used because this runs inside `feed`, which cannot wait for room in the queue.
    // A refused record is counted and not retried.
    if (!record || !outgoing_ || !outgoing_.try_send(std::move(*record))) ++log_.send_failures;
}

void ViewerLinkDriver::send(proto::ProtoResult<std::vector<std::uint8_t>> datagram) {
    if (!datagram) {
        ++log_.send_failures;
        return;
    }
    auto bytes = std::make_shared<const p2p::Bytes>(std::move(*datagram));
    if (!std::holds_alternative<transport::datagram_send::Sent>(transport::send_datagram(*link_, std::move(bytes)))) {
        ++log_.send_failures;
    }
}

// Returns the decoded message only if every check passes; the caller gets no reason for a refusal.
// The order matters: the length is checked before the signature size is subtracted, which would
// wrap around on a shorter record, and the signature is verified before the body is decoded.
std::optional<input::Control> ViewerLinkDriver::check_streamer_record(std::span<const std::uint8_t> record) const {
    auto envelope = proto::parse_envelope(record);
    if (!envelope || !proto::is_streamer_kind(envelope->kind)) return std::nullopt;
    if (!proto::check_control_record_length(envelope->kind, record.size())) return std::nullopt;
    const proto::SignatureBinding binding{viewer_, session_.stream_id()};
    // The signature is the tail of the record and covers everything before it, envelope included.
    // The stream id handed on below is therefore signed too.
    const auto signed_bytes = record.first(record.size() - proto::kSignatureSize);
    const auto parts = proto::control_signing_parts(binding, signed_bytes);
    if (!proto::verify_signed_parts(streamer_, parts, record.last<proto::kSignatureSize>())) return std::nullopt;
    auto message = proto::decode_control_message(envelope->kind, signed_bytes.subspan(proto::kEnvelopeSize));
    if (!message || !proto::validate_admit(*message) ||
        !proto::validate_control_message(*message, streamer_.peer_id(), envelope->stream_id, viewer_)) {
        return std::nullopt;
    }
    return input::Control{std::move(*message), envelope->stream_id};
}

void ViewerLinkDriver::on_frame(const transport::ReceivedFrame& frame) {
    if (!checker_) return;  // nothing is admitted: no stream to judge it by
    switch (checker_->check(frame)) {
        case transport::FrameCheck::OtherStream:
            return;
        case transport::FrameCheck::BadSignature:
            ++log_.bad_frames;
            feed(input::FrameSignatureFailed{false});
            return;
        case transport::FrameCheck::Accepted:
            break;
    }
    const transport::FrameHeader& header = frame.header;
    // `feed` performs `FrameAccepted` before it returns, so the number must be set before the call
    // and cleared after it. Otherwise an acceptance could be logged under a stale number or not at
    // all.
    frame_in_hand_ = header.frame_seq;
    // The arrival time is the link's `accepted_at`, not the present time, so a delay before this
    // task runs does not look like network delay. The size passed on includes the frame header.
    feed(input::FrameReceived{session_.clock_now(frame.accepted_at), header.capture_us, header.stream_tag,
                              header.frame_seq, header.codec, header.key_frame(),
                              static_cast<std::uint32_t>(transport::kFrameHeaderBytes + header.payload_len)});
    frame_in_hand_.reset();
}

p2p::Task<void> ViewerLinkDriver::write_records(rt::Receiver<Outgoing> queue) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto item = co_await queue.recv();
        // Empty once `watch_for` has dropped the sender and the queue is drained; this is the
        // writer's only way out.
        if (!item) co_return;
        if (const auto* close = std::get_if<Close>(&*item)) {
            if (close->code == kLeftCode) {
                auto finished = co_await transport::finish_control_stream(control_->send);
                (void)finished;
            }
            transport::close_connection_with_code(link_, close->code);
            // A close does not end the writer. It goes on taking items until the queue is closed,
            // which is what `watch_for` waits for.
            continue;
        }
        // Refers into `item`, which stays alive until the next round and so outlasts the write.
        const auto& record = std::get<proto::ZeroizingBytes>(*item);
        auto write = transport::write_control_record(control_->send, record);
        auto deadline = rt::sleep_for(kWriteDeadline);
        auto written = co_await (std::move(write) || std::move(deadline));
        // Index 1 means the deadline won and the write was cancelled. The record may be partly
        // written, and anything sent after it would be misread, so the connection is closed.
        if (written.index() == 1) {
            transport::close_connection_with_code(link_, transport::kCloseControlRules);
        } else if (!std::get<0>(written)) {
            ++log_.send_failures;  // a write error is dropped
        }
    }
}

p2p::Task<void> ViewerLinkDriver::read_records() {
    for (;;) {
        auto read = co_await transport::read_control_record(control_->recv);
        if (!read) {
            // A lost connection is no violation; `read_frames` reports it as `ConnectionClosed`,
            // so the session hears of it once.
            if (read.error().kind != transport::ControlErrorKind::ConnectionLost) feed(input::ProtocolViolation{});
            co_return;
        }
        if (!*read) co_return;  // the streamer finished its side
        auto control = check_streamer_record(**read);
        if (!control) {
            ++log_.refused_records;
            feed(input::ProtocolViolation{});
            // Reading goes on after a refused record, because the session decides whether a
            // violation ends the watch.
            continue;
        }
        feed(ViewerSessionInput(std::move(*control)));
    }
}

p2p::Task<void> ViewerLinkDriver::read_frames() {
    for (;;) {
        auto event = co_await transport::receive_frame(link_.link);
        if (const auto* frame = std::get_if<transport::ReceivedFrame>(&event)) {
            on_frame(*frame);
        } else if (const auto* strikes = std::get_if<transport::intake::Strikes>(&event)) {
            // More than the fault limiter's eleven change nothing.
            for (std::uint32_t i = 0; i < std::min<std::uint32_t>(strikes->count, 11); ++i) {
                feed(input::FrameOutcome{0});
            }
        } else if (std::holds_alternative<transport::intake::FrameLost>(event)) {
            feed(input::FrameOutcome{kLostFrameOutcome});
        } else {
            // Takes for granted that this is the last kind of event: a new alternative in the
            // variant would make `std::get` throw here until it gets its own branch.
            const auto& ended = std::get<transport::intake::FramesEnded>(event);
            feed(input::ConnectionClosed{session_code_of(ended.reason)});
            co_return;
        }
    }
}

p2p::Task<void> ViewerLinkDriver::read_datagrams() {
    for (;;) {
        auto received = co_await transport::recv_link_datagram(link_.link);
        // Ends without telling the session, since the end of the connection reaches it through
        // `read_frames`.
        if (!received) co_return;
        auto datagram = proto::decode_datagram(*received, true);
        if (!datagram) continue;
        if (const auto* pong = std::get_if<proto::ClockPong>(&*datagram)) {
            // The wire struct starts with the ping id while the session's input ends with it; the
            // three times keep their order.
            feed(input::ClockPong{pong->t0_us, pong->t1_us, pong->t2_us, pong->ping_id});
        } else if (const auto* ping = std::get_if<proto::ClockPing>(&*datagram)) {
            const rt::Instant now = clock_->now();
            // The spacing counts from the last ping let through, not the last one received: of
            // pings at 0, 60 and 120 ms, the one at 60 is dropped and the one at 120 passes.
            if (last_ping_ && now - *last_ping_ < kPingSpacing) continue;
            last_ping_ = now;
            feed(input::ClockPingReceived{ping->t0_us, ping->ping_id});
        }
    }
}

p2p::Task<void> ViewerLinkDriver::tick() {
    rt::Instant next = clock_->now();
    for (;;) {
        // Each due time follows from the previous one, so a late tick does not shift the rest:
        // with a 50 ms period, a tick handled at 58 ms is still followed by one due at 100 ms. The
        // first comes one period after the start.
        next += kTickPeriod;
        co_await rt::sleep_until(next);
        feed(input::Tick{});
    }
}

}  // namespace qm::session::viewer::e2e
