/*
 * Sets up the streamer's state and handles what reaches its task: page commands, messages from the
 * viewers' peer tasks, new connections, finished tasks and ticks. Much of this is translated into
 * session events and passed to apply_session_event. A viewer is known by the serial it gets on
 * arrival, which links its table entry, its peer task and its session events; a message whose
 * serial has left the table is dropped. status_step gathers traffic, loss and encoder figures and
 * derives the status event, key frame requests and the frame-rate tip from them.
 */
#include "node/streamer/mod.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "media/cadence.hpp"
#include "media/gpu_load.hpp"
#include "node/streamer/maybe_source.hpp"
#include "proto/ids.hpp"
#include "proto/random.hpp"
#include "rt/timer.hpp"

namespace qm::node::streamer {

namespace ss = session::streamer;

namespace {

// Gives 0 when the end is not after the start, where the unsigned result would otherwise wrap to a
// huge number. Parts of a microsecond are cut off, so 1999 ns gives 1.
std::uint64_t micros_between(rt::Instant from, rt::Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// A version that is neither the current one nor 1 counts as Newer, whatever its number.
ss::HelloForm form_of(const proto::Hello& hello) {
    if (hello.proto_ver == proto::kCurrentVersion) return ss::HelloForm::Current;
    if (hello.proto_ver == 1) return ss::HelloForm::LegacyV1;
    return ss::HelloForm::Newer;
}

// A hello without a token leaves the invite code at its default.
ss::Greeting greeting_of(const proto::Hello& hello) {
    ss::Greeting greeting;
    greeting.form = form_of(hello);
    greeting.name = hello.name;
    greeting.app_version = hello.app_version;
    greeting.caps = hello.caps;
    if (hello.token) greeting.invite_code = *hello.token;
    greeting.hello_nonce = hello.hello_nonce;
    return greeting;
}

// The reply class a greeting allows: 2 current, 1 the first version, the announced version for newer ones.
std::uint8_t reply_class_of(const proto::Hello& hello) {
    if (hello.proto_ver == 1) return 1;
    // Version 3 gives 3 and version 2 gives 2; the lower bound lifts a 0 to 2, so that class 1 is
    // reached through version 1 alone.
    return std::max<std::uint8_t>(hello.proto_ver, 2);
}

// Hands accepted peers on one at a time and waits while the queue is full. It ends when the
// endpoint has no more peers or the receiver is gone, and its end drops the sender, which closes
// the queue. The endpoint is held by value, so it lives as long as the pump.
asio::awaitable<void> pump_accepted(std::shared_ptr<transport::EndpointShared> shared,
                                    rt::Sender<transport::AcceptedPeer> queue) {
    for (;;) {
        auto peer = co_await shared->next_accepted();
        if (!peer) co_return;
        auto sent = co_await queue.send(std::move(*peer));
        if (!sent) co_return;
    }
}

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Takes over the start data and fills in the options the caller left empty. clock_ and tasks_ are
// built from the executor_ member because the parameter has been moved from by then. The
// throttle's callback captures this, so the object must stay at its address.
Streamer::Streamer(StreamerStart start, StreamerOptions options, asio::any_io_executor executor)
    : executor_(std::move(executor)),
      clock_(rt::clock_for(executor_)),
      origin_(start.started),
      options_(std::move(options)),
      identity_(std::move(start.identity)),
      session_(std::move(start.session)),
      endpoint_(std::move(start.endpoint)),
      events_(std::move(start.events)),
      blocking_(std::move(start.blocking)),
      throttle_([this](NodeEvent e) { events_.send(std::move(e)); }),
      tasks_(executor_),
      rng_(options_.select_seed) {
    if (!options_.unix_ms) {
        // Wall time comes from the same clock as the monotonic times, so replacing the executor's
        // clock changes both.
        options_.unix_ms = [clock = clock_] {
            const auto since = clock->system_now().time_since_epoch();
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        };
    }
    if (!options_.lister) options_.lister = source_lister(start.media);
    if (!options_.audio_capability)
        options_.audio_capability = audio_capture_environment(start.media).capability;
    if (!options_.random) {
        options_.random = [](std::span<std::uint8_t> out) { return proto::system_random().fill(out); };
    }
    // The pipeline's GPU-load sampler and its capture's cadence meter publish process-wide.
    if (!options_.gpu_load) options_.gpu_load = &media::published_gpu_load();
    if (!options_.capture_pacing) options_.capture_pacing = &media::cadence_publication();
    display_name_ = std::move(start.display_name);
    current_invite_ = std::move(start.current_invite);
    // One host is enough for listing: the audio host is preferred and the video host is the
    // fallback.
    listing_host_ = start.audio_host ? start.audio_host : start.video_host;
    audio_mode_ = start.audio_mode;
    game_volume_ = std::min<std::uint8_t>(start.game_volume, 100);
    // The defaults are built only if a start is missing, and each is filled in separately, so a
    // caller can replace one and keep the other. The caller's thread starter is left as it is.
    if (!options_.media.video || !options_.media.audio) {
        auto defaults = default_media_starts(start.media);
        if (!options_.media.video) options_.media.video = std::move(defaults.video);
        if (!options_.media.audio) options_.media.audio = std::move(defaults.audio);
    }
    // A slot without a holder stays empty, and starts of that medium then fail with an internal
    // error.
    if (start.video_holder) video_slot_ = MediaPair{start.video_holder, start.video_host};
    if (start.audio_holder) audio_slot_ = MediaPair{start.audio_holder, start.audio_host};
    // Must be read while the slots still hold their first pairs, since a start moves the pair out
    // and a renewal made from an empty slot yields nothing.
    video_renewal_ = SlotRenewal(video_slot_);
    audio_renewal_ = SlotRenewal(audio_slot_);
    // The streamer keeps a sender of its own, from which each peer task gets a copy, so the
    // channel stays open when no viewer is left.
    auto [tx, rx] = rt::channel<PeerMessage>(kPeerMessageCapacity);
    messages_tx_ = std::move(tx);
    messages_rx_ = std::move(rx);
    // A queue supplied in the options wins over the endpoint. The reset matters because a
    // moved-from optional still counts as filled.
    if (options_.accepted) {
        accepted_ = std::move(options_.accepted);
        options_.accepted.reset();
    } else if (endpoint_ && endpoint_->shared) {
        // With room for one, the pump holds at most one further peer while it waits; the others
        // stay with the endpoint until the streamer catches up.
        auto [queue_tx, queue_rx] = rt::channel<transport::AcceptedPeer>(1);
        accepted_.emplace(std::move(queue_rx));
        accept_pump_.emplace(rt::spawn(executor_, pump_accepted(endpoint_->shared, std::move(queue_tx))));
    } else {
        accepting_ = false;  // no endpoint: nobody can connect
    }
}

Streamer::~Streamer() = default;

std::uint64_t Streamer::now_us() const {
    return micros_between(origin_, clock_->now());
}

std::optional<std::uint32_t> Streamer::session_target() {
    if (!session_->live) return std::nullopt;
    // The target the policy last published; asking it for a new one here would take that change from the
    // session, whose own step publishes it as the encoder's and links' rate.
    return session_->rate_stats.last_target();
}

// Handles the commands that can be answered without waiting and sends refusals as error events.
// live() is the streamer's own state and session_->live the session's; commands that need both
// check both.
void Streamer::route_command(const NodeCommand& command) {
    using K = NodeCommandKind;
    switch (command.kind()) {
        case K::GoLive:  // handled with the commands that wait
            return;
        // These are refused in either state; only the error differs.
        case K::SwitchSource:
        case K::Pause:
        case K::Resume:
            emit_error(live() ? NodeErrorKind::Unsupported : NodeErrorKind::NotLive);
            return;
        // Only the refusal is handled here; a stop while live passes through without effect.
        case K::Stop:
            if (!live()) emit_error(NodeErrorKind::NotLive);
            return;
        case K::CopyInvite:
            if (!live() || !session_->live) {
                emit_error(NodeErrorKind::NotLive);
            } else {
                build_invite_links();
            }
            return;
        case K::RotateInvite:
            // A set start_deadline means the first frame is still awaited. Rotating is refused
            // during that time, while copying the invite is already allowed.
            if (!live() || live_->start_deadline || !session_->live) {
                emit_error(NodeErrorKind::NotLive);
            } else {
                rotate_invite();
            }
            return;
        case K::Allow:
        case K::Deny:
        case K::Kick:
        case K::KickAndBlock:
        case K::Unblock:
        case K::TrustForSharing: {
            const auto key = command_viewer_id(command);
            if (!key) return;  // each of these commands names its viewer
            if (command.kind() == K::Unblock) {
                apply_session_event(ss::UnblockViewer{*key});
            } else if (command.kind() == K::TrustForSharing) {
                apply_session_event(ss::TrustForSharing{*key});
            } else {
                // The codes are 2 for Allow, 3 for Deny, 0 for Kick and 1 for KickAndBlock, which
                // is the one kind left for the last arm.
                const std::uint8_t decision = command.kind() == K::Allow  ? 2
                                              : command.kind() == K::Deny ? 3
                                              : command.kind() == K::Kick ? 0
                                                                          : 1;
                decide_viewer(*key, decision);
            }
            return;
        }
        case K::ForgetSeenViewers:
            apply_session_event(ss::ForgetSeenViewers{});
            return;
        // The volume is remembered even when no capture runs. A running capture gets it at once
        // through its control block; 150 becomes 100.
        case K::SetGameVolume: {
            const auto percent = command.get<cmd::SetGameVolume>()->percent;
            game_volume_ = std::min<std::uint8_t>(percent, 100);
            if (media_.audio_control) media_.audio_control->gain_percent.store(game_volume_);
            return;
        }
        default:
            return;  // setShowOnDiscord, setAudioMode (a command that waits), other sides' commands
    }
}

// Finds the sender by its serial and handles the message by type. Each branch is done with entry
// before it applies a session event or ends the viewer; keep that order, because a call that
// erased the viewer would leave the reference dangling.
void Streamer::route_peer_message(PeerMessage message) {
    const std::uint64_t serial = message.viewer;
    auto it = viewers_.find(serial);
    if (it == viewers_.end()) return;  // an attached link is released with the message
    ViewerEntry& entry = it->second;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, peer_message::Hello>) {
                // The class can only go down: after a version 1 hello it is 1 at most, and a later
                // hello with a higher version does not raise it again.
                entry.reply_class = std::min(entry.reply_class, reply_class_of(m.hello));
                apply_session_event(ss::HelloReceived{serial, greeting_of(m.hello)});
            } else if constexpr (std::is_same_v<M, peer_message::NoticeB>) {
                apply_session_event(ss::KeyframeRequested{serial, m.stream_field});
            } else if constexpr (std::is_same_v<M, peer_message::NoticeC>) {
                end_viewer(serial, 0);
            } else if constexpr (std::is_same_v<M, peer_message::Anomaly>) {
                apply_session_event(ss::ViewerFault{m.reason, serial});
            } else if constexpr (std::is_same_v<M, peer_message::Feedback>) {
                entry.latest_loss_ppm = m.loss_ppm;
                // The first feedback marks the viewer as reported, in its entry and in its
                // subscriptions. The flag spares later feedback the search.
                if (!entry.reported) {
                    entry.reported = true;
                    for (auto& s : subscribers_)
                        if (s.viewer == serial) s.reported = true;
                }
                // Losses add up until link_stats_step sends them on, and only while fec_usable is
                // not 0. The sum is made in 64 bits and held at the 32-bit maximum, so it cannot
                // wrap to a small number.
                if (entry.fec_usable != 0) {
                    const std::uint64_t sum = std::uint64_t{entry.lost_frames_sum} + m.report.lost_frames;
                    entry.lost_frames_sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32Max));
                }
                ss::FeedbackReceived event;
                event.conn_id = serial;
                event.bytes_sent = m.bytes_sent;
                event.rtt_us = m.rtt_us;
                event.loss_floor_ppm = m.loss_ppm;
                event.report = m.report;
                apply_session_event(std::move(event));
            } else if constexpr (std::is_same_v<M, peer_message::ClockPing>) {
                apply_session_event(ss::ClockPingReceived{serial, m.t0_us, m.ping_id});
            } else if constexpr (std::is_same_v<M, peer_message::PathChanged>) {
                // The session counts relayed connections; the message says whether the path is direct.
                apply_session_event(ss::PathChanged{static_cast<std::uint8_t>(m.direct ? 0 : 1), serial});
            } else if constexpr (std::is_same_v<M, peer_message::LinkAttached>) {
                link_attached(serial, std::move(m.link));
            } else {
                // The remaining message type ends the viewer with 1, where NoticeC gives 0.
                end_viewer(serial, 1);
            }
        },
        message.payload);
}

// The serial must be in the table, since at() throws otherwise; route_peer_message has just looked
// it up. start_sending gets only the serial, so the link has to be in the entry before that call.
void Streamer::link_attached(std::uint64_t serial, transport::LinkHandle link) {
    ViewerEntry& entry = viewers_.at(serial);
    // Without a live session or a published target the link keeps the rate it has.
    if (const auto target = session_target()) link->set_pacing_rate(*target);
    // Bytes sent before the link was attached become the baseline, so the next status_step does
    // not count them as upload.
    entry.udp_bytes_sent = transport::path_stats_snapshot(*link).udp_bytes_sent;
    entry.link = std::move(link);
    start_sending(serial);
}

// Gives the connection a serial, starts its peer task, enters it in the table and then tells the
// session.
void Streamer::new_viewer(transport::AcceptedPeer peer) {
    transport::LinkHandle link{peer.link, peer.close_reason};
    // Checked before a serial, a channel or a task is spent, so a refused connection leaves no
    // trace in the streamer's tables.
    if (viewers_.size() >= kMaxViewers) {
        transport::close_connection_with_code(link, kCloseTableFull);
        return;  // the guard goes with the peer
    }
    const std::uint64_t serial = next_serial_;
    // Stops at the largest value instead of wrapping round to serials given out before.
    if (next_serial_ != std::numeric_limits<std::uint64_t>::max()) ++next_serial_;
    auto [command_tx, command_rx] = rt::channel<PeerCommand>(kPeerCommandCapacity);
    PeerContext context;
    context.viewer = serial;
    context.link = link;
    // From here on the guard belongs to the peer task's context and no longer to the accepted
    // peer.
    context.guard = std::move(peer.guard);
    context.messages = messages_tx_;
    context.commands = std::move(command_rx);
    context.path_watch.emplace(link->subscribe_direct_path());
    context.admission = endpoint_ ? endpoint_->admission_state : nullptr;
    // Drawn from the streamer's own generator, so a fixed select_seed gives the peer tasks the
    // same series of seeds again.
    context.select_seed = rng_.next();
    const rt::TaskId id = tasks_.spawn(viewer_peer_task(std::move(context)));
    // A finished task reports only its id; this map leads task_finished back to the viewer.
    task_viewer_[id] = serial;
    ViewerEntry entry;
    entry.commands = std::move(command_tx);
    entry.peer_task = id;
    // The entry goes in before ViewerConnected is applied, so that the handling of that event can
    // find the viewer by its serial.
    viewers_.insert_or_assign(serial, std::move(entry));

    ss::AdmissionSource source;
    source.kind = static_cast<std::uint8_t>(peer.source.tag);
    source.bytes = peer.source.bytes;
    const auto relay_only = static_cast<std::uint8_t>(link->direct_path() ? 0 : 1);
    // The time passed on is when the peer was accepted, counted from origin_, so a wait in the
    // queue does not shift it.
    apply_session_event(ss::ViewerConnected{source, relay_only, serial, proto::PeerId{link->remote().bytes},
                                            micros_between(origin_, peer.accepted_at)});
}

// Removes the task's mapping in any case. A fault is raised only when the task failed and its
// viewer is still in the table; a normal end or a viewer already removed needs nothing more.
void Streamer::task_finished(rt::JoinSet<void>::Finished finished) {
    auto it = task_viewer_.find(finished.id);
    if (it == task_viewer_.end()) return;
    const std::uint64_t serial = it->second;
    task_viewer_.erase(it);
    if (finished.outcome || !viewers_.contains(serial)) return;
    // Sending is stopped before the session hears of the fault.
    stop_sending(serial);
    apply_session_event(ss::ViewerFault{kAnomalyTaskFailed, serial});
}

void Streamer::session_tick() {
    apply_session_event(ss::Tick{});
}

// Dropping the receiver takes the closed queue out of use, so its end is reported once. Viewers
// already in the table stay connected.
void Streamer::accept_queue_closed() {
    accepting_ = false;
    accepted_.reset();
    emit_error(NodeErrorKind::NetworkUnavailable);
}

StreamStatusEvent Streamer::status_event() const {
    StreamStatusEvent e;
    e.state = status_.state;
    // A row in any state other than watching counts as pending: three watching rows and one other
    // give 3 and 1.
    for (const auto& row : status_.rows) (row.state == "watching" ? e.viewers : e.pending) += 1;
    e.viewer_cap = session_->settings.viewer_cap;
    // Rates left over from the last stream may still be in status_, so an offline event reports
    // them as 0 and leaves the codec out.
    const bool offline = status_.state == "offline";
    e.upload_bps = offline ? 0 : status_.upload_bps;
    e.bitrate_bps = offline ? 0 : status_.bitrate_bps;
    if (!offline) e.codec = status_.codec;
    // The page's quality line: what the encoder sends now, and whether the automatic tier picks it.
    if (!offline && live_) {
        e.rung = live_->picture;
        e.auto_rung = live_->auto_quality;
    }
    return e;
}

void Streamer::emit_status_throttled() {
    throttle_.emit_throttled(ThrottleSlot::StreamStatus, status_event(), clock_->now());
}

// The order matters: the upload and bitrate figures must be in status_ before the event goes out,
// and the tier step runs last, once this pass's loss and link figures are in.
void Streamer::status_step() {
    const std::uint64_t now = now_us();
    // 1-2. The upload figure from the growth of each link's bytes sent.
    std::uint64_t total = 0;
    for (auto& [serial, entry] : viewers_) {
        if (!entry.link) continue;
        const auto snapshot = transport::path_stats_snapshot(*entry.link);
        // A counter that is lower than the remembered one counts as no growth, since the unsigned
        // difference would wrap. The total below likewise stops at the 64-bit maximum.
        const std::uint64_t grew = snapshot.udp_bytes_sent > entry.udp_bytes_sent
                                       ? snapshot.udp_bytes_sent - entry.udp_bytes_sent
                                       : 0;
        total = grew > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + grew;
        entry.udp_bytes_sent = snapshot.udp_bytes_sent;
    }
    status_.upload_bps = upload_bps_of(total);
    // 3. The encoder's figure: the rate policy's target, else what the encoder was last told.
    if (const auto target = session_target()) {
        status_.bitrate_bps = *target;
    } else {
        status_.bitrate_bps = media_.encoder ? media_.encoder->target_bitrate.load() : 0;
    }
    // 4 and 10. The link memory, and the automatic tier (which waits for the steps between).
    // 5. The status, throttled.
    emit_status_throttled();
    // The senders' deadlines follow each connection's round-trip time; a sender whose failed count grew
    // since the last step lost frames, as a full forwarder queue does.
    bool sends_failed = false;
    for (auto& [serial, entry] : viewers_) {
        if (!entry.sender_stats) continue;
        if (entry.link) {
            const auto rtt = transport::path_stats_snapshot(*entry.link).path_rtt();
            entry.sender_stats->rtt_us.store(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(rtt).count()));
        }
        // The failed count only has meaning as a difference: 5 seen and 7 now means new failures,
        // 7 and 7 means none.
        const std::uint64_t failed = entry.sender_stats->failed.load();
        if (failed > entry.sender_failed_seen) sends_failed = true;
        entry.sender_failed_seen = failed;
    }
    // 6. A key frame after frames were dropped on the way to the viewers.
    const std::uint64_t dropped = media_.video_counters ? media_.video_counters->dropped.load() : 0;
    // A restarted pipeline brings counters that begin again, so the remembered figure may be the
    // larger one. With 12 seen and 0 now nothing is lost, 0 is stored, and a count of 1 in the
    // next pass is noticed.
    const bool frames_lost = dropped > dropped_frames_seen_ || sends_failed;
    // Updated even while the stream is starting, so drops from before the first frame do not cause
    // a request later.
    dropped_frames_seen_ = dropped;
    // Steps 6 and 7 wait for the first frame: until then the stream is still starting.
    const bool started = live_ && !live_->start_deadline;
    // The checks on the left come first on purpose: without an encoder or before the first frame,
    // keyframe_ is not stepped at all and its state stays put.
    if (media_.encoder && started && keyframe_.status_step(frames_lost, now))
        media_.encoder->request_key_frame();
    // 7. The frame-rate tip from the GPU load, the encode time and the capture's pacing (rules: FpsTip).
    const std::uint32_t encode_us = media_.encoder ? media_.encoder->telemetry.encode_p95_us.load() : 0;
    // fps_tip_ is likewise stepped only after the first frame. With no encoder the encode time is
    // passed as 0.
    if (started && fps_tip_.status_step(options_.gpu_load->load(), encode_us, pacing_sample(), now))
        events_.send(TipEvent{"fpsCap"});
    // 8. Link statistics of the viewers that are being sent to.
    link_stats_step();
    // 9. The smoothed loss for the audio encoder.
    std::optional<std::uint32_t> worst;
    for (const auto& [serial, entry] : viewers_) {
        if (!entry.sender_stats) continue;
        // The viewer with the highest loss decides: 2000 and 15000 ppm give 15000. Viewers without
        // a sender are left out, and if there are none the smoothed value stays as it was.
        worst = std::max(worst.value_or(0), entry.latest_loss_ppm);
    }
    if (worst) {
        smoothed_loss_ = smooth_viewer_loss(smoothed_loss_, *worst);
        if (media_.audio_control)
            media_.audio_control->loss_percent.store(expected_loss_percent(smoothed_loss_));
    }
    tier_status_step(now);
}

// Builds one record per viewer with a link and a sender, from the growth since that viewer's last
// snapshot.
void Streamer::link_stats_step() {
    std::vector<ss::LinkStats> records;
    for (auto& [serial, entry] : viewers_) {
        if (!entry.link || !entry.sender_stats) continue;
        const auto snapshot = transport::path_stats_snapshot(*entry.link);
        auto stats = link_stats_since(serial, entry.stats_baseline, snapshot, entry.lost_frames_sum,
                                      entry.link->connection()->max_datagram_size());
        // The baseline moves on even when no record results, but the lost frames are cleared only
        // once a record has carried them, so they are kept for a later pass.
        entry.stats_baseline = snapshot;
        if (!stats) continue;
        entry.lost_frames_sum = 0;
        records.push_back(*stats);
    }
    // Applied after the loop because handling an event could change viewers_ while the loop is
    // still walking over it.
    for (auto& record : records) apply_session_event(record);
}

}  // namespace qm::node::streamer
