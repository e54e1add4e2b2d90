/*
 * Runs the viewer's connection, admission, reconnects, fault handling and forwarding as a state
 * machine whose single entry is handle. Each call refreshes the media verdict, sends the input to
 * its `on` overload, and then derives the follow-up actions from the changed members: status,
 * hello and feedback report. Control messages are checked against the current phase, and one that
 * does not fit ends the session. Both ways out of a connection, `end` for good and dial_at for
 * another try, pass through reset_link, which stops playback and drops what belonged to that
 * connection. Whatever needs connected_ or admission_live_ must therefore be pushed before that
 * call.
 */
#include "session/viewer/viewer_session.hpp"

#include <algorithm>
#include <utility>

#include "proto/stream_caps.hpp"
#include "session/viewer/time_math.hpp"

namespace qm::session::viewer {

namespace {

constexpr std::uint32_t kCloseNormal = 0;
constexpr std::uint32_t kCloseLeft = 1;
constexpr std::uint32_t kCloseViolation = 6;
constexpr std::uint32_t kCloseFaults = 10;

constexpr std::uint8_t kDeniedNoRetry = 3;
constexpr std::uint64_t kParentRetryDelayUs = 500'000;
constexpr std::uint64_t kShareSpacingUs = 1'000'000;

// A closing code the peer did not choose on purpose: none, 0, or one with the top bit set.
bool reconnects_after(std::uint32_t code) noexcept {
    // Code 0x80000001 leads to a reconnect, code 6 does not.
    return code == 0 || (code & 0x80000000u) != 0;
}

// What the streamer's decoder accepts; the session builds reports this way, and checks before it sends.
bool report_is_valid(const proto::Feedback& r) noexcept {
    if (r.interval_us < 1 || r.interval_us > proto::kFeedbackMaxIntervalUs) return false;
    // Checked before the loop below, which trusts entry_count as the end of its range.
    if (r.lost_frames > proto::kFeedbackMaxLostFrames || r.entry_count > proto::kMaxFeedbackEntries)
        return false;
    return std::all_of(
        r.entries.begin(), r.entries.begin() + r.entry_count, [](const proto::FeedbackEntry& e) {
            return e.timestamp_us <= proto::kMaxWireTimeUs && e.arrival_us <= proto::kMaxWireTimeUs &&
                   e.first_arrival_us <= e.arrival_us && e.size < proto::kFeedbackSizeLimit;
        });
}

// Major starts at bit 32, minor at bit 16 and patch at bit 0: version 1.2.3 becomes 0x100020003.
std::uint64_t pack_version(const proto::AppVersion& v) noexcept {
    return std::uint64_t{v.major} << 32 | std::uint64_t{v.minor} << 16 | v.patch;
}

}  // namespace

ViewerSession::ViewerSession(const ViewerSessionConfig& config, ViewerIdentity identity, Instant created_at)
    : config_(config), identity_(std::move(identity)), created_at_(created_at) {}

// Fractions of a microsecond are cut off, so 1,999 ns after creation reads as 1.
std::uint64_t ViewerSession::clock_now(Instant now) const noexcept {
    if (now <= created_at_) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - created_at_).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// The order counts: the verdict is settled before the input is judged, and status is compared once
// after it, so states passed through within one input are not reported.
ViewerActions ViewerSession::handle(std::uint64_t now, const ViewerSessionInput& input) {
    Out out;
    refresh_media_ok(now);
    std::visit([&](const auto& in) { on(now, in, out); }, input);

    // Repeated after each input while the admission is live, so a gate cleared by a relay change
    // during this input is bound again at once.
    if (admission_live_) gate_bind(gate_, identity_.streamer_key, stream_tag_);
    ViewerStatus status = current_status();
    if (status != last_status_) {
        last_status_ = status;
        out.push(action::StatusChanged{std::move(status)});
    }
    // Put in front of what the input has already pushed, such as StreamStopped for the previous
    // admission.
    if (out.hello) out.actions.push_front(action::SendHello{stream_id_, identity_.hello});
    if (pending_report_) {
        const proto::Feedback& r = *pending_report_;
        const bool valid = report_is_valid(r);
        // A report that fails the check is dropped, not held for the next period. `r` refers into
        // pending_report_, so the reset has to follow the push.
        if (valid) out.push(action::SendFeedback{r});
        pending_report_.reset();
    }
    // A member of a local object is not moved implicitly on return, hence the explicit move.
    return std::move(out.actions);
}

ViewerStatus ViewerSession::current_status() const {
    return std::visit(
        [&](const auto& s) -> ViewerStatus {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, phase::Dialing>) {
                // Only schedule_reconnect sets reconnecting_, so a first dial, a retry after a
                // denial and a redial after decode errors show as Connecting.
                if (reconnecting_) return status::Reconnecting{reconnect_at_, reconnect_attempt_};
                return status::Connecting{};
            } else if constexpr (std::is_same_v<S, phase::AwaitingApproval>) {
                return status::AwaitingApproval{};
            } else if constexpr (std::is_same_v<S, phase::Watching>) {
                switch (media_ok_) {
                    case PathVerdict::Pending:
                        return status::WatchingPending{};
                    case PathVerdict::Accept:
                        return status::Watching{};
                    case PathVerdict::RelayOnly:
                        return status::RelayOnly{};
                }
                return status::WatchingPending{};
            } else {
                // The remaining alternatives are the ended states, which convert to a status as
                // they are.
                return s;
            }
        },
        state_);
}

// Hands out the current number and then steps it. Connected sets it back to 1, and at the maximum
// it stays there instead of wrapping to 0.
std::uint32_t ViewerSession::next_seq() noexcept {
    const std::uint32_t seq = control_seq_;
    control_seq_ = inc_sat(control_seq_);
    return seq;
}

// ---- Connection life ------------------------------------------------------------------------------------

void ViewerSession::on(std::uint64_t now, const input::Connected& in, Out& out) {
    if (is_terminal(state_)) {
        out.push(action::CloseConnection{kCloseNormal});
        return;
    }
    // Reached when a new connection arrives without a loss or close of the old one; playback of
    // the old stream is stopped first.
    if (admission_live_) {
        out.push(action::StreamStopped{});
        admission_live_ = false;
    }
    reconnecting_ = false;
    // Each connection gets a new timer, so time spent on the previous path does not count.
    // attempts_ is left alone here, as connecting alone does not prove that media flows.
    path_timer_.emplace(now, config_.relay_only_limit_us, config_.direct_settle_us);
    path_timer_->update(now, in.relay_only);
    connected_ = true;
    stream_id_ = in.stream_id;
    control_received_ = 0;
    control_seq_ = 1;
    feedback_on_ = false;
    state_ = phase::Dialing{};
    out.hello = true;
}

// There is no connected_ test, unlike for ConnectionClosed: a loss reported while still dialing
// counts as a failed attempt and schedules the next one.
void ViewerSession::on(std::uint64_t now, const input::ConnectionLost& in, Out& out) {
    if (is_terminal(state_)) return;
    reset_link(out);
    if (in.fatal) {
        reconnecting_ = false;
        state_ = ended::ConnectionLost{};
    } else {
        schedule_reconnect(now, out);
    }
}

void ViewerSession::on(std::uint64_t now, const input::ConnectionClosed& in, Out& out) {
    if (!connected_) return;
    reset_link(out);
    if (reconnects_after(in.code)) {
        schedule_reconnect(now, out);
    } else {
        reconnecting_ = false;
        state_ = ended::ConnectionLost{};
    }
}

void ViewerSession::on(std::uint64_t, const input::ProtocolViolation&, Out& out) {
    if (connected_) end(ended::ProtocolViolation{}, kCloseViolation, out);
}

void ViewerSession::on(std::uint64_t, const input::Leave&, Out& out) {
    if (is_terminal(state_)) return;
    // Pushed before `end` adds the close, so the message is written while the connection is still
    // open.
    if (connected_) out.push(action::SendLeave{next_seq()});
    end(ended::Left{}, kCloseLeft, out);
}

void ViewerSession::on(std::uint64_t now, const input::RetryAfterDenial&, Out& out) {
    const auto* denied = std::get_if<ended::Denied>(&state_);
    // retry_at is empty when the denial allows no retry, and the input is then ignored.
    if (denied == nullptr || !denied->retry_at) return;
    // Asking early does not shorten the wait: with retry_at 5,000,000, a request at 3,000,000
    // dials at 5,000,000 and one at 9,000,000 dials at once. The value is copied out before
    // dial_at replaces the state that `denied` points into.
    const std::uint64_t at = std::max(*denied->retry_at, now);
    denial_retry_used_ = true;
    attempts_ = 0;
    first_failure_.reset();
    dial_at(at, out);
}

// Moves a waiting reconnect forward without spending another attempt or counting another dial.
// Ignored once the planned time has come.
void ViewerSession::on(std::uint64_t now, const input::ReconnectNow&, Out& out) {
    if (!dialing() || connected_ || !reconnecting_ || reconnect_at_ <= now) return;
    reconnect_at_ = now;
    out.push(action::DialAt{now});
}

void ViewerSession::end(ViewerState terminal, std::uint32_t code, Out& out) {
    // Must precede reset_link, which clears connected_ and would make the close disappear.
    if (connected_) out.push(action::CloseConnection{code});
    reset_link(out);
    reconnecting_ = false;
    state_ = std::move(terminal);
}

// Leaves state_ and reconnecting_ to the caller. Calling it twice is harmless, as admission_live_
// is cleared with the first StreamStopped.
void ViewerSession::reset_link(Out& out) {
    if (admission_live_) {
        out.push(action::StreamStopped{});
        admission_live_ = false;
    }
    parent_.reset();
    parent_link_ = ParentLink::None;
    last_share_.reset();
    gate_clear(gate_);
    connected_ = false;
    path_timer_.reset();
    feedback_on_ = false;
}

void ViewerSession::schedule_reconnect(std::uint64_t now, Out& out) {
    reconnecting_ = false;
    if (!first_failure_) first_failure_ = now;
    if (attempts_ < config_.max_attempts) {
        // attempts_ still holds the number of earlier tries, so the waits run 1, 2, 4, 8, 8 s.
        const std::uint64_t at = add_sat(now, backoff_us(attempts_));
        // The window is measured to the planned dial, not to now: first failure at 0, fourth at 7
        // s, next dial at 15 s, so a 10 s window ends the session here.
        if (elapsed_us(at, *first_failure_) <= config_.reconnect_window_us) {
            attempts_ = inc_sat(attempts_);
            reconnecting_ = true;
            reconnect_attempt_ = attempts_;
            reconnect_at_ = at;
            dial_at(at, out);
            return;
        }
    }
    reset_link(out);
    reconnecting_ = false;
    state_ = ended::ConnectionLost{};
}

// Shared by reconnects, the denial retry and the redial after decode errors. It does not touch
// reconnecting_, which is how the status tells the first from the others.
void ViewerSession::dial_at(std::uint64_t at, Out& out) {
    reset_link(out);
    state_ = phase::Dialing{};
    dials_ = inc_sat(dials_);
    out.push(action::DialAt{at});
}

void ViewerSession::record_fault(std::uint64_t now, Out& out) {
    if (!connected_) return;
    // The limiter is not cleared on reconnect, so faults on successive connections within the
    // window add up.
    if (faults_.record(now)) end(ended::TooManyFaults{}, kCloseFaults, out);
}

// ---- Control messages -----------------------------------------------------------------------------------

void ViewerSession::on(std::uint64_t now, const input::Control& in, Out& out) {
    if (!connected_) return;
    control_received_ = inc_sat(control_received_);
    const proto::ControlMessage& message = in.message;
    const bool before_admit = dialing() || std::holds_alternative<phase::AwaitingApproval>(state_);
    const auto violation = [&] { end(ended::ProtocolViolation{}, kCloseViolation, out); };

    const bool tree_kind = message.get<proto::ExpectChild>() != nullptr ||
                           message.get<proto::ChildNotice9>() != nullptr ||
                           std::holds_alternative<std::unique_ptr<proto::AssignParent>>(message.body);
    // Tested ahead of the dispatch, so the branches for these kinds below can rely on an admitted
    // viewer whose caps allow relaying.
    if (tree_kind && !(watching() && relays())) return violation();

    if (const auto* admit = message.get<proto::Admit>()) {
        if (!before_admit) return violation();
        return admission(now, *admit, in.stream_field, out);
    }
    if (message.get<proto::ControlNotice2>()) {
        // Stricter than before_admit: a second notice arrives in AwaitingApproval and is a
        // violation.
        if (!dialing()) return violation();
        state_ = phase::AwaitingApproval{};
        return;
    }
    if (const auto* denied = message.get<proto::Denied>()) {
        if (!before_admit) return violation();
        std::optional<std::uint64_t> retry_at;
        // Once the retry has been used, a further denial carries no retry_at and is final.
        if (!denial_retry_used_ && denied->reason != kDeniedNoRetry) {
            retry_at = add_sat(now, config_.denied_retry_delay_us);
        }
        return end(ended::Denied{retry_at, denied->reason}, kCloseNormal, out);
    }
    if (const auto* kicked = message.get<proto::ControlFlag4>()) {
        return end(ended::Kicked{static_cast<std::uint8_t>(kicked->flag ? 1 : 0)}, kCloseNormal, out);
    }
    if (const auto* stream_ended = message.get<proto::StreamEnded>()) {
        return end(ended::StreamEnded{stream_ended->reason}, kCloseNormal, out);
    }
    if (const auto* update = message.get<proto::UpdateRequired>()) {
        if (!before_admit) return violation();
        return end(ended::UpdateRequired{pack_version(update->version)}, kCloseNormal, out);
    }
    if (const auto* expect = message.get<proto::ExpectChild>()) {
        // Passes the estimated streamer time rather than the session time.
        gate_expect(gate_, *expect, clock_.streamer_now(now));
        return;
    }
    if (const auto* notice = message.get<proto::ChildNotice9>()) {
        if (auto resolved = gate_outcome(gate_, notice->key, notice->value == 1)) {
            out.push(action::ChildAwaitEnded{*resolved, 2});
        }
        return;
    }
    if (const proto::AssignParent* assignment = message.assign_parent())
        return assign_parent(*assignment, out);
    violation();  // an empty assignment box: no decoder makes one
}

void ViewerSession::admission(std::uint64_t now, const proto::Admit& admit, const proto::StreamId8& field,
                              Out& out) {
    // The Admit's audio byte is the mode field; the decoder already refuses anything but 0 and 1.
    if (admit.viewer_id != identity_.admit_id) return end(ended::ProtocolViolation{}, kCloseViolation, out);
    // Numbers seen under an earlier admission must not make frames or audio of the new one look
    // like repeats.
    if (!admission_live_ || field != stream_tag_) {
        frames_.clear();
        audio_.clear();
    }
    stream_tag_ = field;
    admit_ = admit;
    state_ = phase::Watching{};
    feedback_on_ = true;
    ring_.clear();
    bytes_total_ = 0;
    lost_count_ = 0;
    last_report_at_ = now;
    // The first report is due one period after admission and covers nothing from before it.
    next_report_at_ = add_sat(now, kFeedbackPeriodUs);
    oldest_gap_.reset();
    last_keyframe_.reset();
    progress_at_ = now;
    admission_live_ = true;
    out.push(action::Admitted{admit, field});
    // With no share on record, announce sends the offer at once, even an empty one. It also needs
    // state_ and admit_ as set above.
    last_share_.reset();
    announce(now, out);
}

// ---- Faults and decode errors ---------------------------------------------------------------------------

void ViewerSession::on(std::uint64_t now, const input::FrameOutcome& in, Out& out) {
    // Kinds 0 and 1 count towards the fault limit, 2 and 3 are ignored, and from 4 on the frame is
    // counted as a media fault and as lost in the next report.
    if (in.kind <= 1) return record_fault(now, out);
    if (in.kind <= 3 || !watching()) return;
    media_faults_ = inc_sat(media_faults_);
    if (feedback_on_) lost_count_ = inc_sat(lost_count_);
}

void ViewerSession::on(std::uint64_t now, const input::FrameSignatureFailed& in, Out& out) {
    if (!in.other_error) record_fault(now, out);
}

// Forged sound is the same fault as a forged frame; audio that merely does not decode is not.
void ViewerSession::on(std::uint64_t now, const input::AudioRejected& in, Out& out) {
    if (!in.other_reason) record_fault(now, out);
}

void ViewerSession::on(std::uint64_t now, const input::DecodeErrors& in, Out& out) {
    if (!watching()) return;
    if (in.count > 0) {
        // The window opens with its first error instead of sliding, and a count of 0 marks it as
        // not open.
        if (decode_window_count_ == 0 ||
            elapsed_us(now, decode_window_start_) >= config_.decode_error_window_us) {
            decode_window_start_ = now;
            decode_window_count_ = 0;
        }
        decode_window_count_ =
            decode_window_count_ > UINT32_MAX - in.count ? UINT32_MAX : decode_window_count_ + in.count;
        // Strictly above: with a threshold of 10, counts of 6 and 4 in one window are tolerated, 6
        // and 5 force a new connection.
        if (decode_window_count_ > config_.decode_error_threshold) {
            // decode_retries_ is never set back, so this budget holds for the whole session, apart
            // from attempts_.
            if (decode_retries_ >= config_.max_attempts)
                return end(ended::DecodeFailure{}, kCloseNormal, out);
            const std::uint32_t retries_before = decode_retries_;
            decode_retries_ = inc_sat(decode_retries_);
            decode_window_count_ = 0;
            decode_window_start_ = 0;
            out.push(action::CloseConnection{kCloseNormal});
            // The first such redial waits 1 s, the second 2 s.
            return dial_at(add_sat(now, backoff_us(retries_before)), out);
        }
    }
    // Also reached with a count of 0, and as long as the threshold is not passed.
    request_keyframe(now, out);
}

// ---- Path ------------------------------------------------------------------------------------------------

void ViewerSession::on(std::uint64_t now, const input::PathChanged& in, Out&) {
    if (path_timer_) path_timer_->update(now, in.relay_only);
}

// ---- Forwarding -------------------------------------------------------------------------------------------

bool ViewerSession::relays() const noexcept {
    constexpr std::uint16_t kBoth = proto::kCapsFecRx | proto::kCapsRelay;
    // Both bits are needed; either one alone does not make a relay.
    return admit_ && (admit_->caps & kBoth) == kBoth;
}

std::optional<std::string> ViewerSession::relay_offer() const {
    if (relay_usable_ && relay_ready_ && relay_url_) return relay_url_;
    return std::nullopt;
}

// Sends the offer only when it differs from the last one sent; an empty offer withdraws an earlier
// one. A change that is undone within the spacing is never sent.
void ViewerSession::announce(std::uint64_t now, Out& out) {
    if (!watching() || !relays() || !connected_) return;
    std::optional<std::string> offer = relay_offer();
    if (last_share_) {
        if (last_share_->url == offer) return;
        // A change held back by the spacing goes out on a later Tick.
        if (elapsed_us(now, last_share_->at) < kShareSpacingUs) return;
    }
    // Copies the offer before the next line moves it away.
    last_share_ = Share{offer, now};
    out.push(action::SendShareStreams{next_seq(), std::move(offer)});
}

void ViewerSession::assign_parent(const proto::AssignParent& assignment, Out& out) {
    const bool capable = relay_offer().has_value();
    const bool reachable = assignment.relay_url.has_value() || !assignment.addrs.empty();
    if (!capable || !reachable) {
        // Missing capability wins over missing addresses: reason 2 with detail 4 if this side
        // cannot relay, otherwise reason 3 with detail 0.
        out.push(action::SendParentFailed{next_seq(), static_cast<std::uint8_t>(capable ? 3 : 2),
                                          assignment.token.parent_id(),
                                          static_cast<std::uint8_t>(capable ? 0 : 4)});
        return;
    }
    // The action shares this object, so it stays valid after parent_ is reset.
    parent_ = std::make_shared<const proto::AssignParent>(assignment);
    parent_link_ = ParentLink::Connecting;
    parent_retry_used_ = false;
    out.push(action::ConnectParent{parent_});
}

void ViewerSession::fail_parent(std::uint8_t reason, std::uint8_t detail, Out& out) {
    // Read before the reset below frees the assignment; callers make sure that parent_ is set.
    const proto::PeerId parent = parent_->token.parent_id();
    parent_.reset();
    parent_link_ = ParentLink::None;
    out.push(action::SendParentFailed{next_seq(), reason, parent, detail});
}

void ViewerSession::on(std::uint64_t now, const input::RelayCapability& in, Out& out) {
    relay_url_ = in.relay_url;
    relay_usable_ = in.usable;
    // With the relay still fully usable, parent and gate are kept. Otherwise both are dropped, and
    // the closing announce withdraws the offer.
    if (in.usable && in.relay_url && relay_ready_) return announce(now, out);
    parent_.reset();
    parent_link_ = ParentLink::None;
    if (gate_.awaited_child) {
        out.push(action::ChildAwaitEnded{*gate_.awaited_child, 5});
        gate_.awaited_child.reset();
    }
    gate_clear(gate_);
    announce(now, out);
}

void ViewerSession::on(std::uint64_t now, const input::RelayReady&, Out& out) {
    relay_ready_ = true;
    announce(now, out);
}

// Changes nothing: parent_link_ stays Connecting, which Tick does not act on.
void ViewerSession::on(std::uint64_t, const input::ParentLinkUp&, Out&) {}

void ViewerSession::on(std::uint64_t now, const input::ParentLinkRetryable& in, Out& out) {
    if (!parent_) return;
    // One retry per assignment, and only for detail 1; a second failure or another detail gives
    // the parent up with reason 2.
    if (in.detail == 1 && !parent_retry_used_) {
        parent_retry_used_ = true;
        parent_link_ = ParentLink::RetryWaiting;
        parent_retry_at_ = add_sat(now, kParentRetryDelayUs);
        return;
    }
    fail_parent(2, in.detail, out);
}

void ViewerSession::on(std::uint64_t, const input::ParentLinkFailed& in, Out& out) {
    if (parent_) fail_parent(1, in.detail, out);
}

void ViewerSession::on(std::uint64_t, const input::ParentLinkRefused&, Out& out) {
    if (parent_) fail_parent(5, 0, out);
}

// ---- Tick ------------------------------------------------------------------------------------------------

void ViewerSession::on(std::uint64_t now, const input::Tick&, Out& out) {
    if (!watching()) return;
    check_stall(now, out);
    // Only fills pending_report_; handle checks it and sends it after the actions pushed here.
    cut_report(now);
    send_clock_ping(now, out);
    announce(now, out);
    // The retry waits for a Tick: a failure at 2,000,000 is retried on the first Tick from
    // 2,500,000 on.
    if (parent_ && parent_link_ == ParentLink::RetryWaiting && now >= parent_retry_at_) {
        parent_link_ = ParentLink::Connecting;
        out.push(action::ConnectParent{parent_});
    }
}

}  // namespace qm::session::viewer
