/*
 * Runs a streamer session against real viewer links and carries out what the session decides.
 * Per-link tasks and the tick only turn what they see into events on one queue, while a single
 * task takes events off it, passes each to the session and performs the returned actions before
 * taking the next. The viewer map, the current target rate and the key frame wish are shared
 * between that task and the frame source without locks, which relies on the one executor not
 * running tasks in parallel. Viewers are held by shared pointer, because a task may still be
 * suspended on one after it has left the map.
 */
#include "session/streamer/e2e_streamer_driver.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "proto/datagram.hpp"
#include "proto/viewer_message.hpp"
#include "rt/timer.hpp"

namespace qm::session::streamer::e2e {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

namespace {

// Room for events waiting on the session. Posting never waits, so this has to absorb whatever
// arrives while the event task is held up by a slow control write.
constexpr std::size_t kEventQueue = 4096;
constexpr auto kControlWriteDeadline = 2s;
// Integer division gives 16,666 microseconds, so the frame clock runs a hair faster than 60 a
// second.
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 60);
// At this floor a frame carries 500,000 / 8 / 60 = 1,041 bytes; at the ceiling below it carries
// 104,166.
constexpr std::uint32_t kEncoderMinBps = 500'000;
constexpr std::uint32_t kEncoderMaxBps = 50'000'000;

// The current version is tested first, and whatever is neither current nor 1 counts as newer.
HelloForm form_of(const proto::Hello& hello) {
    if (hello.proto_ver == proto::kCurrentVersion) return HelloForm::Current;
    if (hello.proto_ver == 1) return HelloForm::LegacyV1;
    return HelloForm::Newer;
}

Greeting greeting_of(const proto::Hello& hello) {
    Greeting greeting;
    greeting.form = form_of(hello);
    greeting.name = hello.name;
    greeting.app_version = hello.app_version;
    greeting.caps = hello.caps;
    if (hello.token) greeting.invite_code = *hello.token;
    greeting.hello_nonce = hello.hello_nonce;
    return greeting;
}

// Each frame goes out on a task of its own, so that a slow stream never holds back the frame clock.
p2p::Task<void> send_one_frame(std::shared_ptr<transport::MediaLink> link, transport::SignedFrame frame,
                               rt::Instant deadline) {
    (void)co_await transport::send_frame_on_stream(std::move(link), std::move(frame), deadline);
}

}  // namespace

// What the driver keeps for one link. The tasks in it each hold a shared pointer back to it, so
// erasing the map entry alone does not free it: the task list has to be cleared explicitly to
// break that cycle.
struct StreamerDriver::Viewer {
    ConnId conn{0};
    transport::LinkHandle handle;
    // Empty until the viewer has opened its control stream; a control message meant for it before
    // then is dropped.
    std::optional<transport::ControlChannel> channel;
    // Follows the session's StartMedia and StopMedia; the frame source reads it anew for each
    // frame.
    bool media{false};
    std::uint64_t bytes_sent{0};           // frame bytes handed to this viewer's frame streams
    std::uint64_t bytes_at_last_report{0};  // the same at the viewer's previous feedback report
    std::uint64_t packets_at_last_report{0};  // the connection's packets sent, then lost, at that report
    std::uint64_t lost_at_last_report{0};
    std::vector<rt::AbortOnDrop<void>> tasks;
};

// The identity must not be null, since the session is built from a reference to it. The clock has
// to be set before the epoch, which is its first reading and the zero of every session time. The
// queue exists from here on, so events may be posted before the driver is started.
StreamerDriver::StreamerDriver(asio::any_io_executor executor, std::shared_ptr<const proto::Ed25519Signer> identity,
                               DriverOptions options)
    : executor_(std::move(executor)),
      clock_(rt::clock_for(executor_)),
      epoch_(clock_->now()),
      identity_(std::move(identity)),
      options_(options),
      session_(*identity_) {
    auto [tx, rx] = rt::channel<StreamerSessionEvent>(kEventQueue);
    events_tx_ = std::move(tx);
    events_rx_.emplace(std::move(rx));
}

StreamerDriver::~StreamerDriver() { stop(); }

// Call it once: a second call would put another event task on the same queue, and actions would no
// longer be carried out strictly in order.
void StreamerDriver::start() {
    tasks_.emplace_back(rt::spawn(executor_, run_events()));
    tasks_.emplace_back(rt::spawn(executor_, run_ticks()));
    if (options_.send_media) tasks_.emplace_back(rt::spawn(executor_, run_frames()));
}

// The driver's own tasks go first, then each viewer's, and the map last. Emptying the map alone
// would leave the viewers alive, held by their own tasks.
void StreamerDriver::stop() {
    tasks_.clear();
    for (auto& [conn, viewer] : viewers_) viewer->tasks.clear();
    viewers_.clear();
}

// A reading at or before the epoch gives 0, because a negative duration cast to an unsigned type
// would become a huge time.
std::uint64_t StreamerDriver::now_us() const {
    const auto elapsed = clock_->now() - epoch_;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Does not suspend, so it can be called from plain functions as well as from tasks. The outcome of
// the send is ignored: an event the queue refuses is not tried again.
void StreamerDriver::post(StreamerSessionEvent event) { (void)events_tx_.try_send(std::move(event)); }

ConnId StreamerDriver::add_viewer(std::shared_ptr<transport::MediaLink> link) {
    auto viewer = std::make_shared<Viewer>();
    // Ids start at 1 and only go up, so a late event or action for a departed viewer cannot hit a
    // newer one.
    viewer->conn = next_conn_++;
    viewer->handle = transport::make_link_handle(std::move(link));
    viewers_.emplace(viewer->conn, viewer);
    // Queued before the link's tasks are spawned, so the session hears of the connection ahead of
    // any record, datagram or close from it.
    post(ViewerConnected{AdmissionSource{}, static_cast<std::uint8_t>(viewer->handle->relayed() ? 1 : 0),
                         viewer->conn, viewer->handle->remote(), now_us()});
    viewer->tasks.emplace_back(rt::spawn(executor_, run_control(viewer)));
    viewer->tasks.emplace_back(rt::spawn(executor_, run_datagrams(viewer)));
    viewer->tasks.emplace_back(rt::spawn(executor_, watch_close(viewer)));
    return viewer->conn;
}

// Handles one event to its end, including the waits inside its actions. A control write that takes
// its full 2 s therefore delays every event queued behind it, but no two events ever interleave.
p2p::Task<void> StreamerDriver::run_events() {
    for (;;) {
        auto next = co_await events_rx_->recv();
        if (!next) co_return;
        const auto* gone = std::get_if<ViewerGone>(&*next);
        // The id is copied out now because the event is moved into the session below, after which
        // the pointer into it must not be used.
        const std::optional<ConnId> gone_conn = gone ? std::optional(gone->conn_id) : std::nullopt;
        if (std::holds_alternative<FeedbackReceived>(*next)) reports_handled_.push_back(now_us());
        auto actions = streamer_session_handle(session_, now_us(), std::move(*next));
        for (SessionAction& action : actions) co_await perform(action);
        // The viewer is dropped only after the actions, so that those can still find it. If one of
        // them was a Disconnect for the same viewer, the entry is already gone and nothing is left
        // to do.
        if (gone_conn) {
            if (auto it = viewers_.find(*gone_conn); it != viewers_.end()) {
                // This copy keeps the viewer alive past the erase, while its tasks are being
                // cleared.
                auto viewer = it->second;
                viewers_.erase(it);
                viewer->tasks.clear();
            }
        }
    }
}

// Viewers are looked up by id for each action, so an action for one that has already left does
// nothing.
p2p::Task<void> StreamerDriver::perform(SessionAction& action) {
    if (auto* send = std::get_if<SendControl>(&action)) {
        co_await send_control(*send);
    } else if (const auto* accepted = std::get_if<HelloAccepted>(&action)) {
        if (auto it = viewers_.find(accepted->conn_id); it != viewers_.end()) (void)it->second->handle->mark_authenticated();
    } else if (const auto* start = std::get_if<StartMedia>(&action)) {
        if (auto it = viewers_.find(start->conn_id); it != viewers_.end()) it->second->media = true;
    } else if (const auto* stop = std::get_if<StopMedia>(&action)) {
        if (auto it = viewers_.find(stop->conn_id); it != viewers_.end()) it->second->media = false;
    } else if (const auto* close = std::get_if<Disconnect>(&action)) {
        co_await disconnect(close->conn_id, close->close_code);
    } else if (const auto* pong = std::get_if<SendClockPong>(&action)) {
        send_pong(*pong);
    } else if (std::holds_alternative<RequestKeyframe>(action)) {
        // Only a flag: several requests before the next frame are answered by one key frame, and
        // the wish stays until a frame has been signed.
        keyframe_wanted_ = true;
    } else if (const auto* target = std::get_if<SetTargetBitrate>(&action)) {
        set_target(target->bps);
    }
    // The rest concern the user interface, the endpoint's admission and the block list, error correction
    // and the dormant forwarding tree: nothing to carry out here.
}

p2p::Task<void> StreamerDriver::send_control(SendControl& action) {
    auto it = viewers_.find(action.conn_id);
    if (it == viewers_.end() || !it->second->channel) co_return;
    // Held for the rest of the coroutine, because the waits below must not depend on the map entry
    // still being there.
    auto viewer = it->second;
    // The signature covers the recipient and its hello nonce, so the record verifies only for that
    // viewer and that greeting. The watch driver's on_record builds the same binding from its own
    // side.
    proto::SignatureBinding binding;
    binding.recipient = action.addressing.peer;
    std::copy(action.addressing.hello_nonce.span().begin(), action.addressing.hello_nonce.span().end(),
              binding.nonce.begin());
    auto signed_record = proto::encode_signed_control_message(proto::kCurrentVersion, action.seq, action.stream_field,
                                                              std::move(action.message), binding, *identity_);
    if (!signed_record) co_return;
    const std::span<const std::uint8_t> part(*signed_record->record);
    auto framed = proto::build_control_record({part});
    if (!framed) co_return;
    auto write = transport::write_control_record(viewer->channel->send, std::span<const std::uint8_t>(*framed));
    auto deadline = rt::sleep_for(kControlWriteDeadline);
    // Whichever finishes first cancels the other: index 0 is the write with its result, index 1
    // the deadline.
    auto raced = co_await (std::move(write) || std::move(deadline));
    if (raced.index() == 0 && std::get<0>(raced)) co_return;
    // A write that failed by itself skips this close and only reports the fault; a write that ran
    // out of time does both.
    if (raced.index() == 1) transport::close_connection_with_code(viewer->handle, transport::kCloseControlRules);
    post(ViewerFault{4, action.conn_id});
}

p2p::Task<void> StreamerDriver::disconnect(ConnId conn, std::uint32_t code) {
    auto it = viewers_.find(conn);
    if (it == viewers_.end()) co_return;
    auto viewer = it->second;
    // Erased before the wait below, so frames, pongs and pacing changes stop reaching this viewer
    // while its control stream is being finished. A second Disconnect for the same id finds
    // nothing and adds no entry to the recorded closes.
    viewers_.erase(it);
    closes_.push_back({conn, code});
    // The last record (Denied, UpdateRequired, StreamEnded) is delivered before the close.
    if (viewer->channel && !viewer->channel->send.broken()) {
        (void)co_await transport::finish_control_stream(viewer->channel->send);
    }
    transport::close_connection_with_code(viewer->handle, code);
    viewer->tasks.clear();
}

void StreamerDriver::send_pong(const SendClockPong& action) {
    auto it = viewers_.find(action.conn_id);
    if (it == viewers_.end()) return;
    // The last time is read here, at the moment of sending; the other values come from the action
    // unchanged.
    const proto::ClockPong pong{action.ping_id, action.t1_us, action.t2_us, now_us()};
    auto bytes = proto::encode_clock_pong(pong);
    if (!bytes) return;
    (void)transport::send_datagram(*it->second->handle, std::make_shared<const p2p::Bytes>(bytes->begin(), bytes->end()));
}

// Stores the rate for the next frame and applies it to the links connected at this moment.
void StreamerDriver::set_target(std::uint32_t bps) {
    target_bps_ = bps;
    for (auto& [conn, viewer] : viewers_) viewer->handle->set_pacing_rate(bps);
    targets_.push_back({now_us(), bps});
    // Called last, when the sample is already in the list. The reference points into that vector
    // and is only good until the next target is added, so a callback that wants to keep it must
    // copy it.
    if (on_target) on_target(targets_.back());
}

// Waits for the viewer to open the control stream, sets up the channel, then reads records until
// the stream ends or fails. The link reference stays valid because the coroutine owns the viewer.
p2p::Task<void> StreamerDriver::run_control(std::shared_ptr<Viewer> viewer) {
    const auto& link = viewer->handle.link;
    auto opened = co_await link->connection()->accept_bi();
    if (!opened) co_return;
    if (!link->claim_control()) {
        transport::close_connection_with_code(viewer->handle, transport::kCloseControlRules);
        co_return;
    }
    // Kept with the viewer's other tasks so that it ends together with them.
    viewer->tasks.emplace_back(rt::spawn(executor_, transport::control_stream_task(link)));
    // From here on send_control can reach this viewer.
    viewer->channel.emplace(
        transport::new_control_channel(link, std::move(opened->send), std::move(opened->recv), clock_->now()));
    for (;;) {
        auto record = co_await transport::read_control_record(viewer->channel->recv);
        if (!record) {
            // A broken length or a record cut off is the viewer's fault; the connection's end is watched apart.
            const auto kind = record.error().kind;
            if (kind == transport::ControlErrorKind::BadLength || kind == transport::ControlErrorKind::RecordTimedOut) {
                post(ViewerFault{4, viewer->conn});
            }
            co_return;
        }
        if (!*record) co_return;  // the viewer finished its side
        // A record that does not decode does not end the loop; it is reported as a fault and the
        // session decides what follows.
        on_record(*viewer, **record);
    }
}

// Checks the envelope and the kind before decoding the body, so a record of a kind that viewers do
// not send is a fault whatever its content.
void StreamerDriver::on_record(Viewer& viewer, const p2p::Bytes& record) {
    auto envelope = proto::parse_envelope(record);
    if (!envelope || !proto::is_viewer_kind(envelope->kind)) {
        post(ViewerFault{4, viewer.conn});
        return;
    }
    auto message = proto::decode_viewer_control_message(*envelope, record);
    if (!message) {
        post(ViewerFault{4, viewer.conn});
        return;
    }
    const ConnId conn = viewer.conn;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, proto::Hello>) {
                post(HelloReceived{conn, greeting_of(m)});
            } else if constexpr (std::is_same_v<M, proto::ViewerNoticeB>) {
                // The stream id comes from the envelope, where the watch driver puts the tag it
                // got on admission.
                post(KeyframeRequested{conn, envelope->stream_id});
            } else if constexpr (std::is_same_v<M, proto::ShareStreams>) {
                post(ShareStreamsReceived{conn, m.url, m.url_rejected});
            } else if constexpr (std::is_same_v<M, proto::ParentFailed>) {
                post(ParentFailedReceived{m.reason, m.parent_id, m.detail, conn});
            } else if constexpr (std::is_same_v<M, proto::ChildReport>) {
                post(ChildReportReceived{m.values_in_range() ? 1u : 0u, m.report_b, m.report_c, m.report_f,
                                         {m.report_min, m.report_max}, conn});
            }
            // ViewerNoticeC: the viewer leaves; its connection's end follows.
        },
        *message);
}

p2p::Task<void> StreamerDriver::run_datagrams(std::shared_ptr<Viewer> viewer) {
    for (;;) {
        auto datagram = co_await transport::recv_link_datagram(viewer->handle.link);
        if (!datagram) co_return;
        on_datagram(*viewer, *datagram);
    }
}

void StreamerDriver::on_datagram(Viewer& viewer, const p2p::Bytes& datagram) {
    auto decoded = proto::decode_datagram(datagram, /*to_viewer=*/false);
    if (!decoded) return;  // the datagram receive task counts what it cannot route; a bad report is dropped
    if (const auto* report = std::get_if<proto::Feedback>(&*decoded)) {
        const auto stats = viewer.handle->connection()->stats();
        FeedbackReceived event;
        event.conn_id = viewer.conn;
        // Only the growth since the last report: 500,000 bytes handed over in total with 420,000
        // at the previous report gives 80,000.
        event.bytes_sent = viewer.bytes_sent - viewer.bytes_at_last_report;
        event.rtt_us =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(stats.rtt).count());
        // The loss floor: the share of QUIC packets lost since the previous report. A viewer that receives
        // nothing at all can report no loss of its own, and its report alone would never lower the rate.
        const std::uint64_t sent = stats.udp_datagrams_sent - std::min(stats.udp_datagrams_sent, viewer.packets_at_last_report);
        // Taking the smaller value first makes the difference 0, not a wrapped huge number, should
        // a counter read lower than at the last report.
        const std::uint64_t lost = stats.packets_lost - std::min(stats.packets_lost, viewer.lost_at_last_report);
        // With 200 packets sent and 6 lost since the last report this gives 6 * 1,000,000 / 200 =
        // 30,000 ppm, or 3 %. Nothing sent gives 0 and avoids a division by zero. The cap is
        // needed because packets sent before the last report may be declared lost only now, so
        // losses can exceed sends.
        event.loss_floor_ppm = sent == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(lost * 1'000'000 / sent, 1'000'000));
        event.report = *report;
        // The marks move only when a report arrives, so consecutive reports cover adjoining spans
        // without gap or overlap.
        viewer.bytes_at_last_report = viewer.bytes_sent;
        viewer.packets_at_last_report = stats.udp_datagrams_sent;
        viewer.lost_at_last_report = stats.packets_lost;
        post(std::move(event));
    } else if (const auto* ping = std::get_if<proto::ClockPing>(&*decoded)) {
        post(ClockPingReceived{viewer.conn, ping->t0_us, ping->ping_id});
    }
}

// Ends when the connection does, whichever side closed it. The event it posts also makes
// run_events drop the viewer.
p2p::Task<void> StreamerDriver::watch_close(std::shared_ptr<Viewer> viewer) {
    (void)co_await transport::conn_close_reason(viewer->handle);
    post(ViewerGone{0, viewer->conn});
}

p2p::Task<void> StreamerDriver::run_ticks() {
    for (;;) {
        co_await rt::sleep_for(options_.tick_period);
        post(Tick{});
    }
}

// Makes one frame per interval and hands the same signed frame to every viewer with media on.
p2p::Task<void> StreamerDriver::run_frames() {
    std::optional<transport::StreamFrameSigner> signer;
    auto next = clock_->now();
    for (;;) {
        // The wake-up time advances by a fixed step from the previous one, not from now, so the
        // time spent in a round does not add up to drift.
        next += kFrameInterval;
        co_await rt::sleep_until(next);
        if (!session_.live || !session_.live->video) {
            // Dropped while no video is live, so that the next stream gets a signer made with its
            // own codec and epoch.
            signer.reset();
            continue;
        }
        std::vector<std::shared_ptr<Viewer>> receivers;
        for (auto& [conn, viewer] : viewers_) {
            if (viewer->media) receivers.push_back(viewer);
        }
        // With nobody to receive it no frame is made, and a pending key frame wish is kept for the
        // first viewer to come.
        if (receivers.empty()) continue;
        if (!signer) signer.emplace(identity_, session_.live->video->codec, session_.live->stream_epoch);
        const std::uint64_t start_bps = session_.settings.rate_policy.start_bps;
        // Until the session sets a target, the policy's start rate is used. That is a 64-bit
        // value, so it is capped before being narrowed to 32 bits; otherwise a large one would be
        // cut to an arbitrary rate.
        const std::uint32_t bps = std::clamp<std::uint32_t>(
            target_bps_.value_or(static_cast<std::uint32_t>(std::min<std::uint64_t>(start_bps, kEncoderMaxBps))),
            kEncoderMinBps, kEncoderMaxBps);
        // A target of 6,000,000 bits a second gives 12,500 bytes. The fill byte is the low byte of
        // the frame count, so neighbouring frames differ.
        p2p::Bytes payload(bps / 8 / 60, static_cast<std::uint8_t>(frames_sent_));
        auto frame = signer->sign(payload, keyframe_wanted_, now_us());
        // On failure the key frame wish and the count stay as they are, and the next interval
        // tries again.
        if (!frame) continue;
        keyframe_wanted_ = false;
        ++frames_sent_;
        const auto deadline = clock_->now() + options_.frame_deadline;
        for (auto& viewer : receivers) {
            // Counted on handing over, not on delivery; on_datagram takes the differences of this
            // total.
            viewer->bytes_sent += frame->bytes->size();
            // Detached, so stop does not abort it: the task owns its share of the link and carries
            // its own deadline.
            rt::spawn_detached(executor_, send_one_frame(viewer->handle.link, *frame, deadline));
        }
    }
}

}  // namespace qm::session::streamer::e2e
