// Forwarding-tree driving: every happening becomes one session event, and the session's actions are
// carried out here in order.
#include <algorithm>
#include <limits>

#include "node/streamer/mod.hpp"
#include "proto/control_message.hpp"
#include "proto/envelope.hpp"
#include "transport/fec/link_fec.hpp"

namespace qm::node::streamer {

namespace ss = session::streamer;

namespace {

// The page's report rows count as watching by their kind.
std::uint64_t watching_rows(const std::vector<ss::ReportRow>& rows) {
    return static_cast<std::uint64_t>(std::count_if(
        rows.begin(), rows.end(), [](const ss::ReportRow& r) { return r.kind == ss::RowKind::Watching; }));
}

// These are the two kinds that send_control lets through to a viewer of reply class 1; any other
// kind gets that viewer dropped.
bool version_reply_kind(std::uint8_t kind) noexcept {
    constexpr std::uint8_t kDenied = 3, kUpdateRequired = 6;
    return kind == kDenied || kind == kUpdateRequired;
}

}  // namespace

// The session returns its whole action list before the first action is performed. Performing one
// can come back here: a failed send goes through drop_viewer, which raises ViewerFault, and that
// event's actions run to their end before the rest of this list. A later action may therefore name
// a viewer that is already gone, so the helpers look the serial up again instead of holding on to
// an entry.
void Streamer::apply_session_event(ss::StreamerSessionEvent event) {
    auto actions = ss::streamer_session_handle(*session_, now_us(), std::move(event));
    for (ss::SessionAction& action : actions) perform(action);
}

// The branch is picked by the action's type at compile time. A type without a branch compiles and
// does nothing, so a new session action needs its own branch here to have an effect.
void Streamer::perform(ss::SessionAction& action) {
    std::visit(
        [this](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, ss::SendControl>) {
                send_control(a);
            } else if constexpr (std::is_same_v<A, ss::HelloAccepted>) {
                (void)post_peer_command(a.conn_id, peer_command::Authenticate{});
            } else if constexpr (std::is_same_v<A, ss::StartMedia>) {
                if (auto it = viewers_.find(a.conn_id); it != viewers_.end()) {
                    // Set before the call because start_sending returns at once without it. The
                    // wish stays set when the link or the live stream is not there yet, so a later
                    // start_sending can still act on it.
                    it->second.send_wanted = true;
                    start_sending(a.conn_id);
                }
            } else if constexpr (std::is_same_v<A, ss::StopMedia>) {
                stop_sending(a.conn_id);
            } else if constexpr (std::is_same_v<A, ss::Disconnect>) {
                disconnect(a.conn_id, a.close_code);
            } else if constexpr (std::is_same_v<A, ss::SendClockPong>) {
                send_clock_pong(a);
            } else if constexpr (std::is_same_v<A, ss::RequestKeyframe>) {
                if (media_.encoder) media_.encoder->request_key_frame();
            } else if constexpr (std::is_same_v<A, ss::SetTargetBitrate>) {
                set_target_bitrate(a.bps);
            } else if constexpr (std::is_same_v<A, ss::PersistBlock>) {
                events_.send(PersistBlockEvent{a.peer});
            } else if constexpr (std::is_same_v<A, ss::PenalizeSource>) {
                // A source that is not known is skipped. The kind is cast straight to the
                // transport's tag, so the numeric values of the two enums have to agree.
                if (endpoint_ && endpoint_->admission_state && a.source.known()) {
                    transport::SourceKey key;
                    key.tag = static_cast<transport::SourceTag>(a.source.kind);
                    key.bytes = a.source.bytes;
                    endpoint_->admission_state->penalize_source(key, clock_->now());
                }
            } else if constexpr (std::is_same_v<A, ss::AdmissionNote>) {
                if (endpoint_ && endpoint_->admission_state) {
                    endpoint_->admission_state->remember_known_peer(p2p::PeerId{a.peer.bytes}, clock_->now());
                }
            } else if constexpr (std::is_same_v<A, ss::PublishViewers>) {
                publish_viewers();
            } else if constexpr (std::is_same_v<A, ss::StreamLive>) {
                mark_live();
            } else if constexpr (std::is_same_v<A, ss::SetViewerFec>) {
                // The switch and loss level are stored even when no sender runs. start_sending
                // ends by calling apply_viewer_send_params, which then picks them up.
                if (auto it = viewers_.find(a.conn_id); it != viewers_.end()) {
                    it->second.fec_switch = a.enabled;
                    it->second.fec_loss = a.level;
                    if (it->second.sender_stats) apply_viewer_send_params(a.conn_id);
                }
            } else if constexpr (std::is_same_v<A, ss::RefreshInvite>) {
                build_invite_links();
            }
            // SessionEnded, the dormant tree's messages and TrustChanged: nothing here carries them out.
        },
        action);
}

// Signs the message, frames it as a control record and queues it for the viewer's peer task. A
// failure at any of these steps drops the viewer rather than skipping the message.
void Streamer::send_control(ss::SendControl& action) {
    const auto it = viewers_.find(action.conn_id);
    std::uint8_t version = proto::kCurrentVersion;
    // Class 1 with seq 0 and kind 3 goes out signed as version 1; the same message at seq 1, or
    // any message to class 0, drops the viewer. A serial that is no longer in the map passes this
    // check with the current version, and post_peer_command then discards the record.
    if (it != viewers_.end() && it->second.reply_class < 2) {
        // A viewer of the first protocol version may only get one Denied or UpdateRequired, at seq 0.
        if (action.seq != 0 || it->second.reply_class != 1 || !version_reply_kind(action.message.kind())) {
            drop_viewer(action.conn_id);
            return;
        }
        version = 1;
    }
    // The recipient and the nonce of its hello go into the signature's binding, which ties the
    // record to this peer and this hello.
    proto::SignatureBinding binding;
    binding.recipient = action.addressing.peer;
    std::copy(action.addressing.hello_nonce.span().begin(), action.addressing.hello_nonce.span().end(),
              binding.nonce.begin());
    auto signed_record = proto::encode_signed_control_message(version, action.seq, action.stream_field,
                                                              std::move(action.message), binding, *identity_);
    if (!signed_record) {
        drop_viewer(action.conn_id);
        return;
    }
    // The span only borrows the signed bytes, so signed_record has to stay alive until
    // build_control_record has returned.
    const std::span<const std::uint8_t> part(*signed_record->record);
    auto framed = proto::build_control_record({part});
    if (!framed) {
        drop_viewer(action.conn_id);
        return;
    }
    (void)post_peer_command(
        action.conn_id,
        peer_command::SendRecord{std::make_shared<const proto::ZeroizingBytes>(std::move(*framed))});
}

// Queues without waiting. A queue that does not take the command costs the viewer its connection,
// so after false the entry may be gone and iterators to it are invalid. False also covers an
// unknown serial, which changes nothing.
bool Streamer::post_peer_command(std::uint64_t serial, PeerCommand command) {
    auto it = viewers_.find(serial);
    if (it == viewers_.end()) return false;
    if (it->second.commands.try_send(std::move(command))) return true;
    drop_viewer(serial);
    return false;
}

// The entry leaves the map before the fault is raised, so actions the session answers with find no
// viewer under this serial and cannot drop it a second time. The fault is raised even when the
// serial was not in the map.
void Streamer::drop_viewer(std::uint64_t serial) {
    stop_sending(serial);
    if (auto it = viewers_.find(serial); it != viewers_.end()) {
        // Moved out first because the task id and the link are still needed once the map slot is
        // erased.
        ViewerEntry entry = std::move(it->second);
        viewers_.erase(it);
        task_viewer_.erase(entry.peer_task);  // its end is no fault of its own
        tasks_.abort(entry.peer_task);
        if (entry.link) transport::close_connection_with_code(entry.link, transport::kCloseControlRules);
    }
    apply_session_event(ss::ViewerFault{kAnomalyDropped, serial});
}

// Unlike drop_viewer, this neither aborts the peer task nor closes the link with a code; it only
// removes the bookkeeping and hands the closed value to the session as ViewerGone.
void Streamer::end_viewer(std::uint64_t serial, std::uint8_t closed) {
    stop_sending(serial);
    if (auto it = viewers_.find(serial); it != viewers_.end()) {
        task_viewer_.erase(it->second.peer_task);
        viewers_.erase(it);
    }
    apply_session_event(ss::ViewerGone{closed, serial});
}

// Raises no session event, since the Disconnect action that leads here came from the session
// itself. The entry is moved out so that its command queue can still take the Close after the
// viewer has left the map.
void Streamer::disconnect(std::uint64_t serial, std::uint32_t code) {
    stop_sending(serial);
    auto it = viewers_.find(serial);
    if (it == viewers_.end()) return;
    ViewerEntry entry = std::move(it->second);
    viewers_.erase(it);
    task_viewer_.erase(entry.peer_task);
    // The peer task writes the records queued before the close (the viewer learns why it goes), finishes
    // the stream and closes with the code; only when the close cannot be queued is it cut short here.
    if (!entry.commands.try_send(peer_command::Close{code})) {
        tasks_.abort(entry.peer_task);
        if (entry.link) transport::close_connection_with_code(entry.link, code);
    }
}

// Can be repeated, and works for a viewer without a running sender. The link settings and loss
// figures are put back too, so that a later start_sending begins from a clean state.
void Streamer::stop_sending(std::uint64_t serial) {
    // Its input closes: the sender ends by itself once it has taken what is queued.
    std::erase_if(subscribers_, [serial](const Subscriber& s) { return s.viewer == serial; });
    auto it = viewers_.find(serial);
    if (it == viewers_.end()) return;
    ViewerEntry& entry = it->second;
    entry.send_wanted = false;
    // sender_stats doubles as the mark of a running sender: start_sending refuses while it is set,
    // and SetViewerFec applies its values at once only when it is set.
    entry.sender_stats.reset();
    // Stopped on purpose: its end is no fault of the viewer's.
    if (entry.sender_task) task_viewer_.erase(*entry.sender_task);
    entry.sender_task.reset();
    if (entry.link) {
        transport::reset_fec_link(entry.link.link, transport::FecStreamSetting{}, executor_);
        (void)transport::update_link_send_params(entry.link.link, 0, 0, executor_);
    }
    entry.fec_usable = 0;
    entry.stats_baseline.reset();
    entry.lost_frames_sum = 0;
}

// Does nothing until the stream is live, sending is wanted and the link exists, and nothing again
// once a sender runs, so it may be called whenever one of these changes.
void Streamer::start_sending(std::uint64_t serial) {
    auto it = viewers_.find(serial);
    if (it == viewers_.end() || !live_ || !session_->live) return;
    ViewerEntry& entry = it->second;
    if (!entry.send_wanted || !entry.link || entry.sender_stats) return;
    std::uint64_t identity = 0;
    // Folds the epoch bytes into one number, first byte highest: 0x01 then 0x02 gives 0x0102, or
    // 258. Beyond eight bytes the earliest ones would be shifted out.
    for (const std::uint8_t b : session_->live->stream_epoch.bytes) identity = (identity << 8) | b;
    transport::reset_fec_link(entry.link.link, {transport::FecStreamTag::On, identity}, executor_);
    auto stats = std::make_shared<SenderStats>();
    // Seeds the round-trip time from the path's present estimate, so the sender has a figure from
    // its first item on.
    const auto rtt = transport::path_stats_snapshot(*entry.link).path_rtt();
    stats->rtt_us.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count()));
    auto [input_tx, input_rx] = rt::channel<SenderInput>(kSenderInputCapacity);
    SenderArgs args{origin_, entry.link.link, std::move(input_rx), stats, serial};
    entry.sender_task = tasks_.spawn(viewer_sender_task(std::move(args)));
    // Links the task's end back to this viewer. The deliberate stops erase this entry first, which
    // keeps such an end from counting as a fault.
    task_viewer_[*entry.sender_task] = serial;
    entry.sender_stats = std::move(stats);
    entry.sender_failed_seen = 0;
    // The subscriber starts without a datagram loss, that is on frame streams. It has to be in the
    // list before the next call, which searches for it to fill in the loss.
    subscribers_.push_back(Subscriber{std::move(input_tx), serial, std::nullopt, entry.reported});
    apply_viewer_send_params(serial);
}

void Streamer::apply_viewer_send_params(std::uint64_t serial) {
    auto it = viewers_.find(serial);
    if (it == viewers_.end() || !it->second.link) return;
    ViewerEntry& entry = it->second;
    const auto answer =
        transport::update_link_send_params(entry.link.link, entry.fec_switch, entry.fec_loss, executor_);
    entry.fec_usable = answer.usable;
    // The shared encoder is made once, at the first usable answer; a failure is final.
    const bool usable = answer.usable != 0 && fec_encoder_.ensure();
    // With usable 1, a loss of 50 and a ready encoder, the viewer moves to datagrams with 50. If
    // the encoder failed, it stays on frame streams although fec_usable still reads 1.
    // start_sending allows one sender per viewer, so the search stops at the first match.
    for (auto& s : subscribers_) {
        if (s.viewer != serial) continue;
        s.datagram_loss = usable ? std::optional<std::uint16_t>(answer.loss_per_mille) : std::nullopt;
        break;
    }
}

void Streamer::send_clock_pong(const ss::SendClockPong& action) {
    auto it = viewers_.find(action.conn_id);
    if (it == viewers_.end() || !it->second.link) return;
    // The last time is taken while the pong is built, so the time spent before this point falls
    // between t2_us and it. A pong that cannot be encoded or sent is simply lost and is no fault
    // of the viewer's.
    const proto::ClockPong pong{action.ping_id, action.t1_us, action.t2_us, now_us()};
    auto bytes = proto::encode_clock_pong(pong);
    if (!bytes) return;
    (void)transport::send_datagram(*it->second.link,
                                   std::make_shared<const p2p::Bytes>(bytes->begin(), bytes->end()));
}

void Streamer::set_target_bitrate(std::uint32_t bps) {
    target_bps_ = bps;
    // Only the encoder gets the clamped rate; target_bps_ and the pacing of each link keep the
    // rate as the session gave it.
    if (media_.encoder) media_.encoder->request_bitrate(clamp_encoder_bitrate(bps));
    for (auto& [serial, entry] : viewers_) {
        if (entry.link) entry.link->set_pacing_rate(bps);
    }
}

void Streamer::publish_viewers() {
    if (!live()) return;
    const auto report = ss::session_report(*session_);
    // The rows are stored first, so the viewers event and the status share one snapshot.
    status_.rows = viewer_rows(report, now_us(), options_.unix_ms);
    throttle_.emit_throttled(ThrottleSlot::Viewers, ViewersEvent{status_.rows}, clock_->now());
    emit_status_throttled();
}

void Streamer::mark_live() {
    smoothed_loss_ = kLossAtLive;
    set_stream_state("live");
    // An invite issued without a relay is refreshed once, at the first address that brings one; the
    // receiver starts a version behind so that its first look sees the current value.
    refresh_watch_.reset();
    if (endpoint_ && endpoint_->shared && session_->live && !session_->live->address.relay_url) {
        auto watch = endpoint_->shared->ticket.subscribe();
        watch.mark_changed();
        refresh_watch_.emplace(std::move(watch));
    }
    build_invite_links();
}

// Acts only on a peer in the session's current report; otherwise it emits an error and the session
// sees no event.
void Streamer::decide_viewer(const proto::PeerId& key, std::uint8_t decision) {
    if (!live()) {
        emit_error(NodeErrorKind::NotLive);
        return;
    }
    const auto report = ss::session_report(*session_);
    const auto row =
        std::find_if(report.begin(), report.end(), [&](const ss::ReportRow& r) { return r.peer == key; });
    if (row == report.end()) {
        emit_error(NodeErrorKind::UnknownViewer);
        return;
    }
    constexpr std::uint8_t kKick = 0, kKickAndBlock = 1, kAllow = 2;
    if (decision == kAllow) {
        const std::uint64_t watching = watching_rows(report);
        if ((watching >= session_->settings.viewer_cap ||
             watching > std::numeric_limits<std::uint32_t>::max()) &&
            row->kind != ss::RowKind::Watching) {
            emit_error(NodeErrorKind::ViewerCapFull);
        }
        apply_session_event(ss::ApproveViewer{key});
    } else if (decision == kKick || decision == kKickAndBlock) {
        // The flag tells the two kicks apart: decision 1 also blocks the peer, decision 0 does
        // not.
        apply_session_event(ss::KickViewer{key, decision == kKickAndBlock});
    } else {
        // Every value other than 0, 1 and 2 ends up here as a denial.
        apply_session_event(ss::DenyViewer{key});
    }
}

void Streamer::emit_error(NodeErrorKind kind) {
    events_.send(ErrorEvent{kind});
}

// The state is stored before status_event() builds the event, and emit_now is used rather than the
// throttled path that viewer updates take.
void Streamer::set_stream_state(std::string state) {
    status_.state = std::move(state);
    throttle_.emit_now(ThrottleSlot::StreamStatus, status_event(), clock_->now());
}

}  // namespace qm::node::streamer
