/*
 * Runs a viewer session over one real link and records what it saw for the tests. One task opens
 * the control stream, starts the reading tasks and then passes queued inputs to the session one at
 * a time, performing the resulting actions in order. The readers check and decode control records,
 * frames and datagrams and only feed inputs, so the session is driven from that one loop.
 * Admission is the turning point: it supplies the stream tag for later messages and the checker
 * without which frames are ignored.
 */
#include "session/streamer/e2e_watch_driver.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "proto/datagram.hpp"
#include "proto/random.hpp"
#include "proto/viewer_message.hpp"
#include "rt/timer.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/frames/frame_intake.hpp"

namespace qm::session::streamer::e2e {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::size_t kInputQueue = 4096;
constexpr auto kControlWriteDeadline = 1s;

// Copies the bytes into a buffer with shared ownership, so that the datagram does not depend on
// the encoder's result staying alive.
p2p::SharedBytes shared(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const p2p::Bytes>(bytes.begin(), bytes.end());
}

// A Hello of another version than the current one, framed with its length as the encoder frames a record:
// the same fields, laid out as that version has them (the first version has no capabilities).
p2p::Bytes hello_record(const proto::Hello& hello, std::uint8_t version) {
    p2p::Bytes r{version, proto::kKindHello};
    // The rest of the envelope, after the version and the kind, is left at zero.
    r.resize(proto::kEnvelopeSize, 0);
    r.push_back(version);
    for (const std::uint16_t part : {hello.app_version.major, hello.app_version.minor, hello.app_version.patch}) {
        // High byte first: 258 is written as 1, 2.
        r.push_back(static_cast<std::uint8_t>(part >> 8));
        r.push_back(static_cast<std::uint8_t>(part));
    }
    r.insert(r.end(), hello.hello_nonce.span().begin(), hello.hello_nonce.span().end());
    // Only the flag for the token goes here; the token's bytes follow after the capabilities,
    // where the version has them.
    r.push_back(hello.token ? 1 : 0);
    if (version >= 2) {
        r.push_back(static_cast<std::uint8_t>(hello.caps >> 8));
        r.push_back(static_cast<std::uint8_t>(hello.caps));
    }
    if (hello.token) r.insert(r.end(), hello.token->span().begin(), hello.token->span().end());
    // The length has a single byte, so the name must be at most 255 bytes long for the record to
    // be consistent.
    r.push_back(static_cast<std::uint8_t>(hello.name.size()));
    r.insert(r.end(), hello.name.begin(), hello.name.end());
    // Taken before the prefix is put in front, so it does not count its own two bytes: a record of
    // 300 bytes is preceded by 1, 44.
    const auto length = static_cast<std::uint16_t>(r.size());
    r.insert(r.begin(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    return r;
}

}  // namespace

// The session is built from the stored options, so these must be initialised before it. The nonce
// is filled once and serves for the driver's whole life: the session receives it on connecting,
// and every signature is checked against it.
WatchDriver::WatchDriver(asio::any_io_executor executor, std::shared_ptr<transport::MediaLink> link,
                         WatchOptions options)
    : executor_(std::move(executor)),
      clock_(rt::clock_for(executor_)),
      handle_(transport::make_link_handle(std::move(link))),
      options_(std::move(options)),
      session_(options_.config, options_.identity, clock_->now()) {
    auto [tx, rx] = rt::channel<viewer::ViewerSessionInput>(kInputQueue);
    inputs_tx_ = std::move(tx);
    inputs_rx_.emplace(std::move(rx));
    (void)proto::system_random().fill(nonce_);
}

WatchDriver::~WatchDriver() { stop(); }

// Only the main task is started here; the others need the control channel, which that task creates
// first.
void WatchDriver::start() { tasks_.emplace_back(rt::spawn(executor_, run())); }

// Drops the tasks without sending a leave message or a close code of its own.
void WatchDriver::stop() { tasks_.clear(); }

// Reads the session's own clock, the same one that converts the arrival time of frames.
std::uint64_t WatchDriver::now_us() const { return session_.clock_now(clock_->now()); }

// Does not wait, and an input the queue refuses is not tried again.
void WatchDriver::feed(viewer::ViewerSessionInput input) { (void)inputs_tx_.try_send(std::move(input)); }

p2p::Task<void> WatchDriver::run() {
    const auto& link = handle_.link;
    auto opened = co_await link->connection()->open_bi();
    // The control role is claimed only once the stream is open; failing either step closes the
    // link and the session never hears of a connection.
    if (!opened || !link->claim_control()) {
        transport::close_connection_with_code(handle_, transport::kCloseControlRules);
        co_return;
    }
    channel_.emplace(transport::new_control_channel(link, std::move(opened->send), std::move(opened->recv),
                                                    clock_->now()));
    // Queued before the readers are spawned, so that it precedes everything they feed.
    feed(viewer::input::Connected{link->relayed(), nonce_});
    tasks_.emplace_back(rt::spawn(executor_, run_control()));
    tasks_.emplace_back(rt::spawn(executor_, run_frames()));
    tasks_.emplace_back(rt::spawn(executor_, run_datagrams()));
    tasks_.emplace_back(rt::spawn(executor_, run_ticks()));
    tasks_.emplace_back(rt::spawn(executor_, watch_close()));
    for (;;) {
        auto next = co_await inputs_rx_->recv();
        if (!next) co_return;
        // All actions of one input are finished before the next is taken, so a slow control write
        // holds back the inputs behind it.
        auto actions = session_.handle(now_us(), *next);
        for (viewer::ViewerAction& action : actions) co_await perform(action);
    }
}

p2p::Task<void> WatchDriver::perform(viewer::ViewerAction& action) {
    namespace a = viewer::action;
    if (const auto* hello = std::get_if<a::SendHello>(&action)) {
        proto::Hello message;
        message.app_version = options_.app_version;
        // The action's stream_id field is what goes out as the hello nonce.
        message.hello_nonce = proto::ZeroizingArray<proto::kHelloNonceSize>(std::span(hello->stream_id));
        message.caps = options_.caps;
        message.name = hello->identity.display_name;
        message.token = options_.invite;
        // The regular encoder serves only the current version; any other is laid out by hand,
        // which lets a test greet as an older or newer viewer.
        if (options_.hello_version != proto::kCurrentVersion) {
            const auto record = hello_record(message, options_.hello_version);
            co_await write_record(record);
        } else {
            co_await write_message(message, 0);
        }
    } else if (const auto* request = std::get_if<a::SendKeyframeRequest>(&action)) {
        co_await write_message(proto::ViewerNoticeB{}, request->seq);
    } else if (const auto* leave = std::get_if<a::SendLeave>(&action)) {
        co_await write_message(proto::ViewerNoticeC{}, leave->seq);
    } else if (const auto* feedback = std::get_if<a::SendFeedback>(&action)) {
        if (auto bytes = proto::encode_feedback(feedback->report)) {
            (void)transport::send_datagram(*handle_, shared(*bytes));
            // Counts reports that were encoded and handed over, whether or not the datagram got
            // through.
            ++reports_sent_;
        }
    } else if (const auto* ping = std::get_if<a::SendClockPing>(&action)) {
        if (auto bytes = proto::encode_clock_ping(proto::ClockPing{ping->id, ping->t1_us})) {
            (void)transport::send_datagram(*handle_, shared(*bytes));
        }
    } else if (const auto* admitted = std::get_if<a::Admitted>(&action)) {
        // Kept for the envelopes of all later messages. The checker made next is what lets
        // on_frame start accepting frames.
        stream_tag_ = admitted->stream_tag;
        checker_.emplace(options_.identity.streamer_key, admitted->stream_tag);
        // Takes both the test's option and the capability bit in the streamer's answer; either one
        // missing leaves the link as it was.
        if (options_.rebuilds_fec && (admitted->admit.caps & proto::kCapsFecRx) != 0) {
            std::uint64_t identity = 0;
            // Folds the tag with its first byte as the most significant: bytes that are zero up to
            // a final 1, 2 give 258.
            for (const std::uint8_t b : admitted->stream_tag.bytes) identity = (identity << 8) | b;
            transport::reset_fec_link(handle_.link, {transport::FecStreamTag::On, identity}, executor_);
        }
    } else if (const auto* close = std::get_if<a::CloseConnection>(&action)) {
        // Without this option the session's wish to close is ignored and the connection stays open
        // from this side.
        if (options_.closes_itself) transport::close_connection_with_code(handle_, close->code);
    }
    // Playback, statuses, the streamer's clock pings and the relay side have nothing to carry out here.
}

p2p::Task<void> WatchDriver::write_message(const proto::ViewerControlMessage& message, std::uint32_t seq) {
    if (!channel_) co_return;
    const bool hello = std::holds_alternative<proto::Hello>(message);
    // A Hello goes out with an empty tag, since the real one is known only after admission.
    auto record = proto::encode_viewer_control_message(seq, hello ? proto::StreamId8{} : stream_tag_, message);
    if (!record) co_return;
    // A view into the encoded record, which lives in this coroutine until the write has finished.
    const std::span<const std::uint8_t> bytes(*record);
    co_await write_record(bytes);
}

// Races the write against the deadline. Only running out of time closes the connection; a write
// that fails by itself is not acted upon here. The caller must keep the bytes alive until this
// returns.
p2p::Task<void> WatchDriver::write_record(std::span<const std::uint8_t> record) {
    if (!channel_) co_return;
    auto write = transport::write_control_record(channel_->send, record);
    auto deadline = rt::sleep_for(kControlWriteDeadline);
    auto raced = co_await (std::move(write) || std::move(deadline));
    if (raced.index() == 1) transport::close_connection_with_code(handle_, transport::kCloseControlRules);
}

p2p::Task<void> WatchDriver::run_control() {
    for (;;) {
        auto record = co_await transport::read_control_record(channel_->recv);
        // An error and a finished stream both end the reading without an input; the session learns
        // of the connection's end from watch_close.
        if (!record || !*record) co_return;
        on_record(**record);
    }
}

// Puts a record through its checks from cheapest to most specific and keeps it for the tests
// either way. Only one that passes them all is marked verified and reaches the session as a
// control message; any other becomes a protocol violation.
void WatchDriver::on_record(const p2p::Bytes& record) {
    SeenRecord seen;
    seen.bytes = record;
    // Moves the record away, so it may run only once per call; each use returns straight after it.
    const auto violation = [&] {
        records_.push_back(std::move(seen));
        feed(viewer::input::ProtocolViolation{});
    };
    auto envelope = proto::parse_envelope(record);
    if (!envelope || !proto::is_streamer_kind(envelope->kind)) return violation();
    seen.envelope = *envelope;
    // Has to come before the split below, because taking the signature off the end needs a record
    // at least that long.
    if (!proto::check_control_record_length(envelope->kind, record.size())) return violation();
    const std::span<const std::uint8_t> whole(record);
    const auto signed_part = whole.first(whole.size() - proto::kSignatureSize);
    const auto signature = whole.last<proto::kSignatureSize>();
    // Must match the binding the streamer signed: a record made for another viewer or for another
    // greeting fails here.
    proto::SignatureBinding binding{options_.identity.admit_id, nonce_};
    const auto parts = proto::control_signing_parts(binding, signed_part);
    // The signature is verified before the body is decoded, so unsigned content never gets as far
    // as the decoder.
    if (!proto::verify_signed_parts(options_.identity.streamer_key, parts, signature)) return violation();
    const auto body = signed_part.subspan(proto::kEnvelopeSize);
    auto message = proto::decode_control_message(envelope->kind, body);
    if (!message || !proto::validate_admit(*message) ||
        !proto::validate_control_message(*message, options_.identity.streamer_key.peer_id(),
                                         envelope->stream_id, options_.identity.admit_id)) {
        return violation();
    }
    seen.verified = true;
    // Decoded a second time so that the tests keep one message while the other is moved into the
    // session. The same bytes have just decoded, so a value is present.
    seen.message = proto::decode_control_message(envelope->kind, body).value();
    records_.push_back(std::move(seen));
    feed(viewer::input::Control{std::move(*message), envelope->stream_id});
}

p2p::Task<void> WatchDriver::run_frames() {
    for (;;) {
        auto event = co_await transport::receive_frame(handle_.link);
        if (const auto* frame = std::get_if<transport::ReceivedFrame>(&event)) {
            on_frame(*frame);
        } else if (std::holds_alternative<transport::intake::FrameLost>(event)) {
            feed(viewer::input::FrameOutcome{4});
        } else if (const auto* strikes = std::get_if<transport::intake::Strikes>(&event)) {
            // One outcome per strike: a count of 3 feeds three inputs, and a count of 0 feeds
            // none.
            for (std::uint32_t i = 0; i < strikes->count; ++i) feed(viewer::input::FrameOutcome{0});
        } else {
            co_return;  // every frame reader ended with the connection
        }
    }
}

// Frames that arrive before admission are ignored and counted nowhere. A frame of another stream
// is only counted as refused, while a bad signature is also reported to the session.
void WatchDriver::on_frame(const transport::ReceivedFrame& frame) {
    if (!checker_) return;
    switch (checker_->check(frame)) {
        case transport::FrameCheck::OtherStream:
            ++frames_refused_;
            return;
        case transport::FrameCheck::BadSignature:
            ++frames_refused_;
            feed(viewer::input::FrameSignatureFailed{false});
            return;
        case transport::FrameCheck::Accepted:
            break;
    }
    ++frames_accepted_;
    if (options_.on_accepted_frame) options_.on_accepted_frame(frame);
    // Shards of frames well behind the newest accepted one are stale; nearer ones may still complete.
    constexpr std::uint32_t kWindowLag = 8;
    // Accepting frame 20 moves the window to 12. Up to frame 8 it is left alone, because the
    // unsigned subtraction would otherwise reach 0 or wrap round.
    if (options_.rebuilds_fec && frame.header.frame_seq > kWindowLag)
        transport::advance_fec_window(*handle_.link, frame.header.frame_seq - kWindowLag);
    // The time is that of the frame's arrival on the link, not of this call, so delay in between
    // does not distort it. The size covers header and payload together.
    feed(viewer::input::FrameReceived{
        session_.clock_now(frame.accepted_at), frame.header.capture_us, frame.header.stream_tag,
        frame.header.frame_seq, frame.header.codec, viewer::is_key_frame_flags(frame.header.flags()),
        static_cast<std::uint32_t>(frame.header_bytes.size() + frame.payload.size())});
}

p2p::Task<void> WatchDriver::run_datagrams() {
    for (;;) {
        auto datagram = co_await transport::recv_link_datagram(handle_.link);
        if (!datagram) co_return;
        // The test's hook sees each datagram raw, including those that do not decode.
        if (options_.on_datagram) options_.on_datagram(*datagram);
        auto decoded = proto::decode_datagram(*datagram, /*to_viewer=*/true);
        // One bad datagram is skipped and the reading goes on.
        if (!decoded) continue;
        if (const auto* pong = std::get_if<proto::ClockPong>(&*decoded)) {
            feed(viewer::input::ClockPong{pong->t0_us, pong->t1_us, pong->t2_us, pong->ping_id});
        }
    }
}

// Ticks come at the session's feedback period, counted from the end of the previous round.
p2p::Task<void> WatchDriver::run_ticks() {
    for (;;) {
        co_await rt::sleep_for(std::chrono::microseconds(viewer::kFeedbackPeriodUs));
        feed(viewer::input::Tick{});
    }
}

p2p::Task<void> WatchDriver::watch_close() {
    auto reason = co_await transport::conn_close_reason(handle_);
    // Stored before the input is queued, so the reason is already readable when the session reacts
    // to the close.
    closed_ = reason;
    // Only a close by the peer carries a code of the peer's; every other ending is passed on as
    // having none.
    feed(viewer::input::ConnectionClosed{reason.kind == transport::CloseKind::ClosedByPeer
                                             ? static_cast<std::uint32_t>(reason.peer_code)
                                             : viewer::input::ConnectionClosed::kNoCode});
}

}  // namespace qm::session::streamer::e2e
