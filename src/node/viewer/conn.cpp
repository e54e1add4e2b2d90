/*
 * Runs one dialled connection of a watch from the hello to the close. After set-up, a single loop
 * waits for one event at a time, turns it into a session input, and carries out the actions the
 * session answers with, so the session decides and this code does the work. Control records and
 * the close after a leave pass through a queue to a separate writer coroutine, which keeps their
 * order without holding up the loop. Set-up must be finished and the Connected input fed before
 * the loop starts, and the closing steps wait for the writer before they close the link.
 */
#include "node/viewer/conn.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include "node/viewer/conn_timing.hpp"
#include "node/viewer/dial.hpp"
#include "node/viewer/frame_bytes.hpp"
#include "node/viewer/record_check.hpp"
#include "proto/datagram.hpp"
#include "proto/stream_caps.hpp"
#include "proto/viewer_message.hpp"
#include "proto/zeroizing.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/link/watch_wake.hpp"

// g++ 12 reports asio's coroutine frame delete as mismatched with its allocation (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm::node::viewer {

namespace sv = session::viewer;
namespace in = session::viewer::input;
namespace act = session::viewer::action;
using namespace std::chrono_literals;

namespace {

// Close codes as used here: 0 when this side ends without a fault, 1 for a leave, which may wait
// for the queue, and 6 when the control stream cannot be set up or a record is not written in
// time.
constexpr std::uint32_t kCloseOwn = 0;
constexpr std::uint32_t kCloseLeft = 1;
constexpr std::uint32_t kCloseViolation = 6;
// The writer's queue takes every record the session asks for: a record is never dropped for room. It stays
// short by itself (a greeting, at most one key-frame request a second, the leave), since a write that cannot
// finish within its second closes the connection.
constexpr std::size_t kOutgoingCapacity = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kAbsent32 = WatchLinkStats::kNoValue;
// The top value micros32 gives out, 0xFFFFFFFE. A clamped measurement therefore never becomes
// 0xFFFFFFFF.
constexpr std::uint64_t kLargest32 = 0xFFFF'FFFEull;

// Travels in the same queue as the records, so the close happens only after the records queued
// before it have been dealt with.
struct CloseRequest {
    std::uint32_t code{0};
};
using Outgoing = std::variant<proto::ZeroizingBytes, CloseRequest>;
using MediaItem = std::variant<std::monostate, HeldFrameInput, AudioUnit>;

// The one writer of a connection's records, in queue order; a close request ends its part of the stream.
asio::awaitable<void> write_records(transport::ControlSendHalf* send, transport::LinkHandle link,
                                    rt::Receiver<Outgoing> queue) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // An empty item means the queue is closed and drained. Connection::end counts on this: it
        // drops the sender and then joins this coroutine.
        auto item = co_await queue.recv();
        if (!item) co_return;
        if (const auto* close = std::get_if<CloseRequest>(&*item)) {
            // The finish has a limit of its own; the timer only makes the 250 ms this side's promise.
            auto finished = co_await (transport::finish_control_stream(*send) || rt::sleep_for(kFinishLimit));
            (void)finished;
            // Reached whether the finish succeeded, failed or ran out of time, so a stuck stream
            // cannot hold back the close.
            transport::close_connection_with_code(link, close->code);
            continue;
        }
        // The reference points into item, which lives in the coroutine frame until the write below
        // is over.
        const auto& record = std::get<proto::ZeroizingBytes>(*item);
        auto written =
            co_await (transport::write_control_record(*send, record) || rt::sleep_for(kRecordWriteLimit));
        // Index 1 means the timer won the race. A partly written record would leave the stream
        // unusable for the next one, so the connection is closed.
        if (written.index() == 1) transport::close_connection_with_code(link, kCloseViolation);
        // Any other write failure is the connection's end, which the loop sees by itself.
    }
}

// Adds without wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3. A wrapped sum would look
// like a counter that went backwards.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Growth of a counter between two samples. A counter that went back gives 0 instead of a huge
// unsigned difference, and the cap bounds how many inputs one sample can cause; 12 after 9 gives 3
// if the cap allows it.
std::uint32_t increase(std::uint64_t now, std::uint64_t before) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(now > before ? now - before : 0, kMaxAnomaliesPerReport));
}

// The receive counter a gap's progress is measured by.
std::uint64_t progress_of(const transport::PathStatsSnapshot& snapshot) {
    return saturating_sum(snapshot.event(transport::LinkEvent::frames_received),
                          snapshot.event(transport::LinkEvent::frames_timed_out));
}

// Frames lost on the way, reset or timed out, as a running total. on_tick turns two such totals
// into the loss of one sample period.
std::uint64_t lost_media_of(const transport::PathStatsSnapshot& snapshot) {
    return saturating_sum(snapshot.event(transport::LinkEvent::frames_reset),
                          snapshot.event(transport::LinkEvent::frames_timed_out));
}

// Whole microseconds that fit 32 bits: a negative duration gives 0 and an oversized one gives
// kLargest32. The sign is tested first, because a negative count cast to unsigned would pass for a
// very large one.
std::uint32_t micros32(rt::Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 0) return 0;
    return static_cast<std::uint64_t>(us) > kLargest32 ? static_cast<std::uint32_t>(kLargest32)
                                                       : static_cast<std::uint32_t>(us);
}

// Packs the tag's bytes with the first one most significant: 01 followed by 02 becomes 0x0102.
// Each admission passes the result on as the error correction's stream identity.
std::uint64_t identity_of(const proto::StreamId8& tag) {
    std::uint64_t identity = 0;
    for (const std::uint8_t b : tag.bytes) identity = (identity << 8) | b;
    return identity;
}

// The whole signed frame (header, then payload) as one view; copied only when the two are not adjacent.
transport::FrameView whole_frame(const transport::ReceivedFrame& frame) {
    const auto header = frame.header_bytes.bytes;
    const auto payload = frame.payload.bytes;
    // Adjacent means that the payload starts exactly where the header ends; an empty payload
    // counts as adjacent. A header shorter than kFrameHeaderSize takes the copying path.
    if (header.size() >= kFrameHeaderSize &&
        (payload.empty() || header.data() + header.size() == payload.data())) {
        return transport::FrameView{
            frame.header_bytes.owner,
            std::span<const std::uint8_t>(header.data(), header.size() + payload.size())};
    }
    auto copy = std::make_shared<std::vector<std::uint8_t>>(header.begin(), header.end());
    copy->insert(copy->end(), payload.begin(), payload.end());
    // The span is taken before copy is moved. Moving the shared pointer leaves the vector where it
    // is, so the span stays valid for as long as the returned owner lives.
    const std::span<const std::uint8_t> bytes(*copy);
    return transport::FrameView{std::move(copy), bytes};
}

// The state of one connection, which lives in the frame of run_connection. It keeps WatchTaskState
// by reference, so that state must outlive it. Member order matters, both for construction and for
// destruction in reverse.
class Connection {
  public:
    // The executor parameter is moved into executor_ first, so ticker_ and deadline_ are built
    // from the member and not from the emptied parameter. This holds only while executor_ is
    // declared before them.
    Connection(WatchTaskState& state, transport::DialedConnection dialled, asio::any_io_executor executor)
        : state_(state),
          executor_(std::move(executor)),
          link_{dialled.handle.link, dialled.handle.close_reason},
          guard_(std::move(dialled.guard)),
          ticker_(executor_, state.clock, kWatchTickPeriod, rt::MissedTicks::Skip),
          deadline_(executor_, state.clock) {}

    asio::awaitable<void> run();

  private:
    bool set_up_control(std::optional<p2p::BiStream> opened);
    asio::awaitable<void> loop();
    asio::awaitable<void> end();

    asio::awaitable<void> feed(const sv::ViewerSessionInput& input, MediaItem media = {});
    asio::awaitable<void> feed_times(const sv::ViewerSessionInput& input, std::uint32_t times);
    asio::awaitable<void> perform(const sv::ViewerActions& actions, MediaItem& media);
    void perform_connection_action(const sv::ViewerAction& action, MediaItem& media);
    void queue_record(proto::ProtoResult<proto::ZeroizingBytes> record);
    void send_datagram(std::span<const std::uint8_t> bytes, bool feedback);
    void count_received(std::uint64_t bytes);
    void publish_path(bool relay_only);

    asio::awaitable<void> on_command(std::optional<WatchCommand> command);
    asio::awaitable<void> on_record(transport::ControlReadResult read);
    asio::awaitable<void> on_tick();
    void on_deadline();
    asio::awaitable<void> on_intake(transport::FrameIntakeEvent event);
    asio::awaitable<void> on_frame(const transport::ReceivedFrame& frame);
    asio::awaitable<void> on_datagram(const p2p::Bytes& bytes);
    void arm_deadline();
    void release_due();

    WatchTaskState& state_;
    asio::any_io_executor executor_;
    transport::LinkHandle link_;
    transport::ConnGuard guard_;
    sv::HelloNonce nonce_{};
    std::optional<transport::ControlChannel> control_;
    // Empty before set_up_control and again after end lets it go, which is why its users test it
    // before sending.
    rt::Sender<Outgoing> outgoing_;
    rt::AbortOnDrop<void> writer_;  // after the channel: it goes first
    rt::Interval ticker_;
    rt::Timer deadline_;
    rt::WatchReceiver<bool> direct_path_;
    // Present only between an admission and the stream's stop. Without it, frames and audio are
    // dropped unjudged.
    std::optional<transport::StreamFrameChecker> checker_;
    // The link's counters at the last sample. on_tick measures losses against them, and
    // arm_deadline takes a gap's starting progress from them.
    transport::PathStatsSnapshot baseline_{};
    PingSpacing pings_;
    std::uint64_t media_wire_bytes_{0};  // of the frame or audio packet being fed
    std::uint32_t ticks_{0};
    // The share setting the session was last told, empty until the first one. It keeps an
    // unchanged value from being fed twice.
    std::optional<std::uint8_t> share_fed_;
    // These four flags only ever go from true to false. Each takes a finished source out of the
    // wait, since a source that has ended could otherwise wake the loop again and again.
    bool control_open_{true};
    bool frames_open_{true};
    bool datagrams_open_{true};
    bool path_open_{true};
    // Set when the link itself reports its end. It stops the loop and tells end that there is
    // nothing left to close.
    bool ended_{false};
};

// Takes the connection through set-up, loop and end. The two early returns skip end, so each
// closes the link and informs the session by itself.
asio::awaitable<void> Connection::run() {
    // The hello nonce first: without a random source the connection is given up before anything is sent.
    const RandomFill& fill = state_.start.random ? state_.start.random : system_random_fill();
    const auto nonce = draw_hello_nonce(fill);
    if (!nonce) {
        transport::close_connection_with_code(link_, kCloseOwn);
        co_await feed_outside(state_, in::ConnectionLost{true});
        co_return;
    }
    nonce_ = *nonce;
    std::optional<p2p::BiStream> opened;
    // With no connection, or when the stream does not open, opened stays empty and set_up_control
    // refuses it.
    if (const auto& connection = link_->connection()) {
        auto stream = co_await connection->open_bi();
        if (stream) opened.emplace(std::move(*stream));
    }
    if (!set_up_control(std::move(opened))) {
        transport::close_connection_with_code(link_, kCloseViolation);
        co_await feed_outside(state_, in::ConnectionLost{false});
        co_return;
    }
    // Error correction starts from the default setting; the stream's own setting is put in place
    // by perform when the session reports an admission.
    transport::reset_fec_link(link_.link, transport::FecStreamSetting{}, executor_);
    // Taken before the loop, so that whatever the counters already hold is not reported as loss by
    // the first sample.
    baseline_ = transport::path_stats_snapshot(*link_);
    // The subscription comes before the path is read, so a change between the two can still reach
    // the loop as a path event.
    direct_path_ = link_->subscribe_direct_path();
    const bool relay_only = link_->connection() ? !transport::has_direct_path(*link_->connection()) : true;
    publish_path(relay_only);
    co_await feed(in::Connected{relay_only, nonce_});
    if (state_.start.has_share_setting) {
        // Marking the value as seen leaves on_tick to react only to later changes. It is fed after
        // Connected, so the session has a connection by then.
        share_fed_ = state_.start.share_setting.borrow_and_mark_seen();
        co_await feed(in::RelayCapability{std::nullopt, *share_fed_ != 0});
    }
    co_await loop();
    co_await end();
}

// Answers false when no stream was opened or the link's control is already claimed. The claim is
// tried only after a successful open, so a failed open claims nothing.
bool Connection::set_up_control(std::optional<p2p::BiStream> opened) {
    if (!opened || !link_->claim_control()) return false;
    control_.emplace(transport::new_control_channel(link_.link, std::move(opened->send),
                                                    std::move(opened->recv), state_.clock->now()));
    auto [tx, rx] = rt::channel<Outgoing>(kOutgoingCapacity);
    outgoing_ = std::move(tx);
    // The writer keeps a raw pointer to the send half inside control_. control_ must therefore not
    // be reset or replaced while the writer runs; end joins it, and the member order covers the
    // case of early destruction.
    writer_ =
        rt::AbortOnDrop<void>(rt::spawn(executor_, write_records(&control_->send, link_, std::move(rx))));
    return true;
}

asio::awaitable<void> Connection::loop() {
    for (;;) {
        // Checked before every wait, because the event just handled may have made the session
        // leave its connected state.
        if (ended_ || !state_.session.connected()) co_return;
        // Any event can add, release or expire held frames, so the next due time is worked out
        // anew on each round.
        arm_deadline();
        // The wake's index tells the source: 0 command, 1 control record, 2 connection end, 3
        // tick, 4 deadline, 5 path, 6 frame intake, 7 datagram. The cases below depend on this
        // order.
        transport::WatchBranches<WatchCommand> branches{
            &state_.start.commands, &control_->recv, link_, &ticker_, &deadline_, &direct_path_, nullptr};
        const transport::WatchEnabled enabled{control_open_, deadline_.armed(), path_open_, frames_open_,
                                              datagrams_open_};
        auto wake = co_await transport::wait_watch_wake(std::move(branches), enabled);
        switch (wake.index()) {
            case 0:
                co_await on_command(std::move(std::get<0>(wake).message));
                break;
            case 1:
                co_await on_record(std::move(std::get<1>(wake).result));
                break;
            case 2: {
                ended_ = true;
                // An end without a code feeds nothing here; end then tells the session with
                // kNoCode if it is still connected.
                if (const auto code = connection_end_code(std::get<2>(wake).reason))
                    co_await feed(in::ConnectionClosed{*code});
                break;
            }
            case 3:
                co_await on_tick();
                break;
            case 4:
                on_deadline();
                break;
            case 5:
                if (std::get<5>(wake).what == transport::wake::kPathSenderGone) {
                    path_open_ = false;
                } else {
                    const bool relay_only = !link_->direct_path();
                    publish_path(relay_only);
                    co_await feed(in::PathChanged{relay_only});
                }
                break;
            case 6:
                co_await on_intake(std::move(std::get<6>(wake).event));
                break;
            case 7: {
                auto& result = std::get<7>(wake).result;
                if (!result) {
                    // Only this branch is switched off. The loop goes on with its other sources.
                    datagrams_open_ = false;
                } else {
                    co_await on_datagram(*result);
                }
                break;
            }
        }
        // Frames delivered or given up make their shards and every older one's stale.
        if (const auto released = state_.slots.take_last_released())
            transport::advance_fec_window(*link_, *released);
    }
}

// Closes in a fixed order: stop the timer, let the writer drain, close the link, publish the last
// figures, inform the session. Closing the link before the join would cut off records that are
// still queued.
asio::awaitable<void> Connection::end() {
    deadline_.disarm();
    // The writer ends once the queue is closed and empty: what the session asked for goes out first.
    outgoing_ = {};
    if (writer_.handle()) {
        auto written = co_await writer_->join();
        (void)written;
    }
    if (!ended_) transport::close_connection_with_code(link_, kCloseOwn);
    checker_.reset();
    publish_frame_stats(state_);
    // The session may still count itself as connected, for instance after an end without a code,
    // so it gets its closing input here.
    if (state_.session.connected()) {
        co_await feed_outside(state_, in::ConnectionClosed{in::ConnectionClosed::kNoCode});
    }
    // Reached only on the full path. If the coroutine is destroyed earlier, or run returns early,
    // guard_ is destroyed unreleased.
    guard_.release();
}

// The one way from an event to its effects while the connection runs. The media item belongs to
// this call: an accepting action moves it out, and if the session gives none, it is dropped on
// return.
asio::awaitable<void> Connection::feed(const sv::ViewerSessionInput& input, MediaItem media) {
    const sv::ViewerActions actions = state_.feed(input);
    co_await perform(actions, media);
}

asio::awaitable<void> Connection::feed_times(const sv::ViewerSessionInput& input, std::uint32_t times) {
    for (std::uint32_t i = 0; i < std::min(times, kMaxAnomaliesPerReport); ++i) co_await feed(input);
}

// Carries out the actions in the session's order. perform_watch_action gets each one first, and
// those it does not take go to the connection.
asio::awaitable<void> Connection::perform(const sv::ViewerActions& actions, MediaItem& media) {
    for (const sv::ViewerAction& action : actions) {
        // An admission or its end first sets the link's error correction and the frame check.
        if (const auto* admitted = std::get_if<act::Admitted>(&action)) {
            // Error correction is on only if the admission's caps carry the kCapsFecRx bit; the
            // stream's identity is handed over either way.
            const bool fec = (admitted->admit.caps & proto::kCapsFecRx) != 0;
            transport::reset_fec_link(
                link_.link,
                transport::FecStreamSetting{fec ? transport::FecStreamTag::On : transport::FecStreamTag::Off,
                                            identity_of(admitted->stream_tag)},
                executor_);
            // A new checker for each admission ties the frames that follow to the new stream tag
            // and the streamer's key.
            checker_.emplace(state_.streamer, admitted->stream_tag);
        } else if (std::holds_alternative<act::StreamStopped>(action)) {
            transport::reset_fec_link(link_.link, transport::FecStreamSetting{}, executor_);
            checker_.reset();
        }
        if (co_await perform_watch_action(state_, action)) continue;
        perform_connection_action(action, media);
    }
}

// Handles the actions that need the link, the queue or the media item. An action with no branch
// here has no effect.
void Connection::perform_connection_action(const sv::ViewerAction& action, MediaItem& media) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, act::SendHello>) {
                // The hello carries sequence 0 and a default stream id, while later records take
                // the session's sequence and tag. Its nonce comes from the field named stream_id
                // in the action.
                proto::Hello hello;
                hello.app_version = kViewerAppVersion;
                hello.hello_nonce = proto::ZeroizingArray<proto::kHelloNonceSize>(std::span(a.stream_id));
                hello.caps = a.identity.value16;
                hello.name = a.identity.display_name;
                hello.token.emplace(
                    std::span<const std::uint8_t, proto::kHelloTokenSize>(state_.start.stream_token.bytes));
                queue_record(proto::encode_viewer_control_message(0, proto::StreamId8{}, hello));
            } else if constexpr (std::is_same_v<A, act::SendKeyframeRequest>) {
                queue_record(proto::encode_viewer_control_message(a.seq, state_.session.stream_tag(),
                                                                  proto::ViewerNoticeB{}));
            } else if constexpr (std::is_same_v<A, act::SendLeave>) {
                queue_record(proto::encode_viewer_control_message(a.seq, state_.session.stream_tag(),
                                                                  proto::ViewerNoticeC{}));
            } else if constexpr (std::is_same_v<A, act::SendFeedback>) {
                // A report that fails to encode is not sent and changes neither feedback counter.
                auto encoded = proto::encode_feedback(a.report);
                if (encoded) send_datagram(*encoded, true);
            } else if constexpr (std::is_same_v<A, act::SendClockPing>) {
                auto ping = proto::encode_clock_ping(proto::ClockPing{a.id, a.t1_us});
                if (ping) send_datagram(*ping, false);
            } else if constexpr (std::is_same_v<A, act::SendClockPong>) {
                // Its departure is never before its arrival.
                const std::uint64_t sent_at = std::max(state_.now_us(), a.t2_us);
                auto pong = proto::encode_clock_pong(proto::ClockPong{a.id, a.t1_us, a.t2_us, sent_at});
                if (pong) send_datagram(*pong, false);
            } else if constexpr (std::is_same_v<A, act::FrameAccepted>) {
                auto* frame = std::get_if<HeldFrameInput>(&media);
                if (!frame) return;
                HeldFrameInput held = std::move(*frame);
                // Clearing the item means a second accepting action in the same list finds nothing
                // to take. The bytes are counted here and not on arrival, so refused media stays
                // out of the total.
                media = std::monostate{};
                count_received(media_wire_bytes_);
                auto sink = tile_sink(state_);
                // Without a sink the frame is still handed to the slots, with a null pointer in
                // the sink's place.
                state_.slots.accept_frame(std::move(held), state_.clock->now(), sink ? &*sink : nullptr);
            } else if constexpr (std::is_same_v<A, act::AudioAccepted>) {
                auto* audio = std::get_if<AudioUnit>(&media);
                if (!audio) return;
                AudioUnit unit = std::move(*audio);
                media = std::monostate{};
                count_received(media_wire_bytes_);
                // With no tile, player or mixer the packet is dropped, though its bytes have
                // already been counted as received.
                if (!state_.tile || !state_.start.player || !state_.start.player->has_mixer()) return;
                // Each packet also carries the one before it. That copy is kept only if the
                // earlier packet is missing; otherwise the same sound would be handed over twice.
                if (!a.previous_missing) unit.previous = {};
                state_.start.player->push_audio_packet(*state_.tile, std::move(unit));
            } else if constexpr (std::is_same_v<A, act::CloseConnection>) {
                // A leave follows the records before it and the stream's finish; any other close is at once.
                if (a.code == kCloseLeft && outgoing_ && outgoing_.try_send(CloseRequest{a.code})) return;
                transport::close_connection_with_code(link_, a.code);
            }
            // The relaying actions: relaying is dormant.
        },
        action);
}

void Connection::queue_record(proto::ProtoResult<proto::ZeroizingBytes> record) {
    // An encoding failure sends nothing. The queue has no bound, so a send fails only once the writer has
    // ended, and the writer ends only with the connection.
    if (record && outgoing_) (void)outgoing_.try_send(std::move(*record));
}

void Connection::send_datagram(std::span<const std::uint8_t> bytes, bool feedback) {
    // The bytes are copied into shared storage because the caller's encoded buffer is gone once
    // the caller returns.
    auto payload = std::make_shared<const p2p::Bytes>(bytes.begin(), bytes.end());
    const bool sent = std::holds_alternative<transport::datagram_send::Sent>(
        transport::send_datagram(*link_, std::move(payload)));
    // Only feedback is counted, as sent or failed. The counters stop at UINT64_MAX instead of
    // wrapping to 0.
    if (!feedback) return;
    auto& counter = sent ? state_.feedback_sent : state_.feedback_failed;
    if (counter != UINT64_MAX) ++counter;
}

void Connection::count_received(std::uint64_t bytes) {
    if (const auto& stats = state_.start.link_stats)
        stats->received_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// For the tile's panel: whether the connection goes through a relay now.
void Connection::publish_path(bool relay_only) {
    if (const auto& stats = state_.start.link_stats) stats->relayed.store(relay_only, std::memory_order_relaxed);
}

asio::awaitable<void> Connection::on_command(std::optional<WatchCommand> command) {
    // A closed command channel is treated like an explicit end: both make the session leave, and
    // the loop stops once the session is no longer connected.
    if (!command || command->tag == kWatchEndTag) {
        co_await feed(in::Leave{});
        co_return;
    }
    switch (command->tag) {
        case kTileAssignedTag:
            if (command->wide != state_.attach_id) co_return;  // for an earlier admission
            state_.tile = command->value;
            // Runs the release at once with the new tile, without waiting for the next deadline.
            release_due();
            co_return;
        case kKeyFrameWantedTag:
            co_await feed(in::DecodeErrors{command->value});
            co_return;
        default:
            co_return;  // a retry is for a denied watch only
    }
}

// Tells three outcomes apart: a read error, a clean finish and a record. The first two end further
// reading, but only an error other than a lost connection counts as a violation, since the loop
// learns of a lost connection through its own branch.
asio::awaitable<void> Connection::on_record(transport::ControlReadResult read) {
    if (!read) {
        control_open_ = false;
        if (read.error().kind != transport::ControlErrorKind::ConnectionLost)
            co_await feed(in::ProtocolViolation{});
        co_return;
    }
    if (!*read) {
        control_open_ = false;  // the streamer finished its side
        co_return;
    }
    if (!state_.session.connected()) co_return;
    // The record is judged against the streamer's key, this viewer's key, the nonce sent in the
    // hello and the number of records already received, so the context is built anew for each
    // record.
    const RecordContext context{&state_.streamer, state_.start.own_key, nonce_,
                                state_.session.control_received()};
    auto checked = check_streamer_record(**read, context);
    if (!checked) {
        co_await feed(in::ProtocolViolation{});
        co_return;
    }
    const sv::ViewerSessionInput input(std::move(*checked));
    co_await feed(input);
}

// The session gets every tick, while the link is sampled only on each kTicksPerSample-th one. A
// sample reads the counters, adjusts the time limits, publishes the figures and feeds the losses.
asio::awaitable<void> Connection::on_tick() {
    co_await feed(in::Tick{});
    ++ticks_;
    if (ticks_ % kTicksPerSample != 0) co_return;
    // The malformed-media counters (shards that do not decode or do not fit their frame) have no anomaly
    // of their own here: the link already judged each of them, and its strikes reach the session through
    // the frame intake, so counting the counters too would make one bad shard two faults.
    const auto snapshot = transport::path_stats_snapshot(*link_);
    const std::uint32_t lost = increase(lost_media_of(snapshot), lost_media_of(baseline_));
    // Moved forward as soon as the loss is computed, so the next sample counts only what comes
    // after this one.
    baseline_ = snapshot;

    const rt::Duration rtt = snapshot.path_rtt();
    // The last high_rtt verdict goes in and the new one is kept for the next sample, so the timing
    // can depend on the state it was in.
    const ConnTiming timing = conn_timing(rtt, state_.high_rtt);
    state_.high_rtt = timing.high_rtt;
    state_.slots.set_limits(timing.second_deadline, timing.wait_limit);
    state_.slots.playout().bound_by(timing.playout_candidate);
    // The link gets the same limit as the slots, so the two agree on when a late frame is given
    // up.
    link_->set_frame_timeout(timing.second_deadline);

    if (const auto& stats = state_.start.link_stats) {
        stats->media_faults.store(state_.session.media_faults(), std::memory_order_relaxed);
        // Publishes the largest delay since the last sample and empties it. If no frame gave a
        // delay in between, the earlier figure stays.
        if (state_.largest_one_way_us)
            stats->one_way_delay_us.store(*std::exchange(state_.largest_one_way_us, std::nullopt),
                                          std::memory_order_relaxed);
        // A round trip of zero or less is published as absent, not as a real 0.
        stats->rtt_us.store(rtt <= rt::Duration::zero() ? kAbsent32 : micros32(rtt),
                            std::memory_order_relaxed);
        const auto target =
            std::chrono::duration_cast<std::chrono::microseconds>(state_.slots.playout().target()).count();
        // A negative target, or one that does not fit below the absent mark, is shown as absent
        // instead of being clamped.
        stats->playout_delay_us.store(target >= 0 && static_cast<std::uint64_t>(target) < kAbsent32
                                          ? static_cast<std::uint32_t>(target)
                                          : kAbsent32,
                                      std::memory_order_relaxed);
        const auto jitter = state_.slots.playout().jitter();
        stats->jitter_us.store(jitter ? micros32(*jitter) : kAbsent32, std::memory_order_relaxed);
    }
    publish_frame_stats(state_);
    if (state_.start.has_share_setting && !state_.start.share_setting.is_closed() &&
        state_.start.share_setting.has_changed()) {
        const std::uint8_t setting = state_.start.share_setting.borrow_and_mark_seen();
        // A setting that went from 1 to 0 and back to 1 between two samples counts as changed, but
        // equals what was last fed, so nothing is sent.
        if (setting != share_fed_) {
            share_fed_ = setting;
            co_await feed(in::RelayCapability{std::nullopt, setting != 0});
        }
    }
    co_await feed_times(in::FrameOutcome{4}, lost);
}

// Sets the timer to the earlier of the slots' two due times, or disarms it when there is none.
// With a frame due at 80 ms and the second deadline at 50 ms, it is set to 50 ms.
void Connection::arm_deadline() {
    std::optional<rt::Instant> due = state_.slots.next_frame_deadline();
    if (const auto second = state_.slots.second_deadline(); second && (!due || *second < *due)) due = second;
    if (!due) {
        deadline_.disarm();
        return;
    }
    if (deadline_.armed() && deadline_.deadline() == due) return;
    // A gap that has no starting mark yet gets the counters of the last sample. on_deadline later
    // passes fresh ones, and the difference shows whether frames still arrived in the meantime.
    if (state_.slots.has_gap_without_progress()) state_.slots.set_gap_progress(progress_of(baseline_));
    deadline_.arm_at(*due);
}

void Connection::on_deadline() {
    // Disarmed first, so that arm_deadline sets the timer again even if the next due time is the
    // same instant.
    deadline_.disarm();
    const rt::Instant now = state_.clock->now();
    // The timer may have fired for the second deadline alone, so a frame's expiry is stepped only
    // if its own time has come. The release runs in both cases.
    if (const auto due = state_.slots.next_frame_deadline(); due && *due <= now) {
        state_.slots.expire_step(now, progress_of(transport::path_stats_snapshot(*link_)));
    }
    release_due();
}

void Connection::release_due() {
    auto sink = tile_sink(state_);
    state_.slots.release_due_frames(state_.clock->now(), sink ? &*sink : nullptr);
}

// Passes on what the link's frame intake reports: a frame to be judged, a lost frame, strikes fed
// one by one up to the cap, or the end of the frames, which switches this branch off.
asio::awaitable<void> Connection::on_intake(transport::FrameIntakeEvent event) {
    if (const auto* frame = std::get_if<transport::ReceivedFrame>(&event)) {
        co_await on_frame(*frame);
    } else if (std::holds_alternative<transport::intake::FrameLost>(event)) {
        co_await feed(in::FrameOutcome{4});
    } else if (const auto* strikes = std::get_if<transport::intake::Strikes>(&event)) {
        co_await feed_times(in::FrameOutcome{0}, strikes->count);
    } else {
        frames_open_ = false;
        if (const auto code = connection_end_code(std::get<transport::intake::FramesEnded>(event).reason))
            co_await feed(in::ConnectionClosed{*code});
    }
}

// Judges a frame's stream and signature before using its header. Only an accepted frame is
// measured and offered to the session; one from another stream is dropped without counting against
// anyone.
asio::awaitable<void> Connection::on_frame(const transport::ReceivedFrame& frame) {
    if (!checker_) co_return;  // nothing admitted: no stream to judge it by
    const transport::FrameVerdict verdict = checker_->judge(frame);
    switch (verdict.check) {
        case transport::FrameCheck::OtherStream:
            co_return;
        case transport::FrameCheck::BadSignature:
            // A frame that broke the format counts by how it broke it, once its signature held.
            if (verdict.format_anomaly) {
                co_await feed(in::FrameOutcome{*verdict.format_anomaly});
            } else {
                co_await feed(in::FrameSignatureFailed{false});
            }
            co_return;
        case transport::FrameCheck::Accepted:
            break;
    }
    const transport::FrameHeader& header = frame.header;
    const rt::Instant origin = state_.start.time_origin;
    const std::uint64_t first = watch_time_us(origin, frame.accepted_at);
    // Both times count from the watch's start, and the last arrival is never put before the first.
    const std::uint64_t last = std::max(first, watch_time_us(origin, frame.received_at));
    if (const auto& estimate = state_.session.clock_estimate()) {
        // offset = local - streamer, so the capture on this side's clock is capture + offset.
        const std::int64_t captured_here =
            static_cast<std::int64_t>(
                std::min<std::uint64_t>(header.capture_us, std::numeric_limits<std::int64_t>::max() / 2)) +
            estimate->offset_us;
        const std::int64_t delay = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       last, std::numeric_limits<std::int64_t>::max() / 2)) -
                                   captured_here;
        // A negative delay, which an inexact clock estimate can produce, and one of 2^32 us or
        // more are ignored. The largest remaining value is lowered by one to kLargest32.
        if (delay >= 0 && static_cast<std::uint64_t>(delay) < (1ull << 32)) {
            const auto d = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(delay), kLargest32));
            state_.largest_one_way_us = std::max(state_.largest_one_way_us.value_or(0), d);
        }
    }
    const std::uint32_t size = wire_bytes(header.payload_len, frame.datagram_flag == 1);
    // Must be set before the feed below, since the accepting action reads it while the feed is
    // running.
    media_wire_bytes_ = size;
    // The frame is passed in by reference, so the held item takes shared ownership of the bytes
    // and can outlast this call in the slots.
    MediaItem held = HeldFrameInput{whole_frame(frame), header.capture_us, first,
                                    last,               header.frame_seq,  header.flags(),
                                    frame.parity_used,  frame.datagram_flag};
    co_await feed(in::FrameReceived{first, header.capture_us, header.stream_tag, header.frame_seq,
                                    header.codec, header.key_frame(), size},
                  std::move(held));
}

asio::awaitable<void> Connection::on_datagram(const p2p::Bytes& bytes) {
    // Audio counts only with a checker in place and a live admission; clock messages are handled
    // without either.
    const bool watching_audio = checker_ && state_.session.admission_live();
    auto datagram = proto::decode_datagram(bytes, true);
    if (!datagram) {
        // Audio that does not decode (too short to hold its signature, among others) is refused as audio
        // for a reason other than its signature; feedback and anything else undecodable: dropped.
        constexpr auto kAudioTag = static_cast<std::uint8_t>(proto::DatagramTag::Audio);
        if (watching_audio && !bytes.empty() && bytes.front() == kAudioTag)
            co_await feed(in::AudioRejected{true});
        co_return;
    }
    if (const auto* audio = std::get_if<proto::AudioPacket>(&*datagram)) {
        if (!watching_audio) co_return;
        // The signed parts include the session's current stream tag, so audio signed for another
        // stream does not verify.
        const auto parts = proto::audio_signing_parts(state_.session.stream_tag(), *audio);
        if (auto verified = proto::verify_signed_parts(state_.streamer, parts, audio->signature()); !verified) {
            // The flag is true when the check failed for some reason other than a wrong signature,
            // which keeps the two kinds apart for the session.
            co_await feed(in::AudioRejected{verified.error().kind != proto::ErrorKind::BadSignature});
            co_return;
        }
        AudioUnit unit{shared_bytes_of(audio->opus_cur), shared_bytes_of(audio->opus_prev), audio->pts_us,
                       audio->seq};
        MediaItem media = std::move(unit);
        media_wire_bytes_ = bytes.size();
        co_await feed(in::AudioReceived{audio->seq}, std::move(media));
    } else if (const auto* ping = std::get_if<proto::ClockPing>(&*datagram)) {
        // Pings that come too close together for pings_ are dropped unanswered, so a flood of them
        // does not cause a flood of pongs.
        if (pings_.take(state_.now_us())) co_await feed(in::ClockPingReceived{ping->t0_us, ping->ping_id});
    } else if (const auto* pong = std::get_if<proto::ClockPong>(&*datagram)) {
        co_await feed(in::ClockPong{pong->t0_us, pong->t1_us, pong->t2_us, pong->ping_id});
    }
}

}  // namespace

// Keeps the Connection in this coroutine's frame until run is over. The writer and the timers use
// the caller's executor, and state must stay alive until this coroutine ends.
asio::awaitable<void> run_connection(WatchTaskState& state, transport::DialedConnection dialled) {
    auto executor = co_await asio::this_coro::executor;
    Connection connection(state, std::move(dialled), executor);
    co_await connection.run();
}

}  // namespace qm::node::viewer
