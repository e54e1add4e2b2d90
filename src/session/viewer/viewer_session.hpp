#pragma once
// The viewer side of one watch: a state machine without I/O or a clock of its own.
//
// The watch task feeds it one input at a time with the current session time and carries out the returned
// actions in order: control messages and datagrams to write, connections to close and dial, playback to
// start and stop, status for the user. The session decides when the viewer is admitted, when media is
// accepted and which frames and audio packets are new, when to ask for a key frame, how the streamer's
// clock is estimated, what feedback goes back every 50 ms, and when and how often to reconnect.
//
// Guarantees:
// - Never fails and never throws on bad input: input that is out of place, repeated, out of order or from
//   the far future is ignored or counted, or ends the session with ProtocolViolation (close code 6) or
//   TooManyFaults (close code 10). A terminal state is left only by RetryAfterDenial (a retryable denial,
//   once); after it every input but Connected (answered by CloseConnection 0) changes nothing.
// - Bounded state: the windows, rings and ping places are fixed; the parent gate holds at most 2
//   expectations and 64 children; nothing grows with the number of inputs. Counters and times saturate.
// - A time earlier than a stored stamp counts as no time elapsed.
// - Close codes: 0 normal end (also before a new dial), 1 the viewer left, 6 protocol violation, 10 too
//   many faults.
// - Each answer lists at most a few actions: a pending SendHello first, StatusChanged when the status
//   changed, a valid feedback report last.

#include <chrono>
#include <cstdint>
#include <optional>

#include "session/parent_gate.hpp"
#include "session/seq_window.hpp"
#include "session/viewer/clock_estimate.hpp"
#include "session/viewer/direct_path_timer.hpp"
#include "session/viewer/fault_limiter.hpp"
#include "session/viewer/feedback_ring.hpp"
#include "session/viewer/viewer_types.hpp"

namespace qm::session::viewer {

// How often the watch task should send Tick: the feedback period.
inline constexpr std::uint64_t kFeedbackPeriodUs = 50'000;

class ViewerSession {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    ViewerSession(const ViewerSessionConfig& config, ViewerIdentity identity, Instant created_at);

    ViewerActions handle(std::uint64_t now_us, const ViewerSessionInput& input);

    // Microseconds since the session was created: 0 when `now` lies before it, saturating at the maximum.
    std::uint64_t clock_now(Instant now) const noexcept;

    const ViewerState& state() const noexcept { return state_; }
    const ViewerStatus& last_status() const noexcept { return last_status_; }
    bool connected() const noexcept { return connected_; }
    // The hello nonce of the current connection: what the streamer's records for it are signed over.
    const HelloNonce& stream_id() const noexcept { return stream_id_; }
    std::uint32_t control_seq() const noexcept { return control_seq_; }
    std::uint32_t control_received() const noexcept { return control_received_; }
    bool admission_live() const noexcept { return admission_live_; }
    const std::optional<proto::Admit>& admit() const noexcept { return admit_; }
    const proto::StreamId8& stream_tag() const noexcept { return stream_tag_; }
    const std::optional<ClockSample>& clock_estimate() const noexcept { return clock_.estimate(); }
    PathVerdict media_verdict() const noexcept { return media_ok_; }
    std::uint32_t attempts() const noexcept { return attempts_; }

    std::uint32_t rejected_frames() const noexcept { return rejected_frames_; }
    std::uint32_t rejected_audio() const noexcept { return rejected_audio_; }
    std::uint32_t media_faults() const noexcept { return media_faults_; }
    std::uint32_t dials() const noexcept { return dials_; }
    std::uint32_t fault_count() const noexcept { return faults_.total(); }

    const StampedSeqWindow& frames() const noexcept { return frames_; }
    const SeqWindow& audio() const noexcept { return audio_; }
    // The relay side reads the gate to admit children and sets the child it waits for.
    const ParentGate& gate() const noexcept { return gate_; }
    void await_child(const proto::PeerId& child) { gate_.awaited_child = child; }
    const ParentAssignment& parent() const noexcept { return parent_; }

  private:
    enum class ParentLink : std::uint8_t { None, Connecting, RetryWaiting };
    struct Share {
        std::optional<std::string> url;
        std::uint64_t at{0};
    };
    struct Gap {
        std::uint32_t number{0};
        std::uint64_t since{0};
    };

    // One answer in the making.
    struct Out {
        ViewerActions actions;
        bool hello{false};
        void push(ViewerAction action) { actions.push_back(std::move(action)); }
    };

    // Inputs.
    void on(std::uint64_t now, const input::Connected& in, Out& out);
    void on(std::uint64_t now, const input::ConnectionLost& in, Out& out);
    void on(std::uint64_t now, const input::Control& in, Out& out);
    void on(std::uint64_t now, const input::ProtocolViolation& in, Out& out);
    void on(std::uint64_t now, const input::FrameReceived& in, Out& out);
    void on(std::uint64_t now, const input::FrameOutcome& in, Out& out);
    void on(std::uint64_t now, const input::AudioReceived& in, Out& out);
    void on(std::uint64_t now, const input::FrameSignatureFailed& in, Out& out);
    void on(std::uint64_t now, const input::AudioRejected& in, Out& out);
    void on(std::uint64_t now, const input::ClockPingReceived& in, Out& out);
    void on(std::uint64_t now, const input::ClockPong& in, Out& out);
    void on(std::uint64_t now, const input::PathChanged& in, Out& out);
    void on(std::uint64_t now, const input::DecodeErrors& in, Out& out);
    void on(std::uint64_t now, const input::RetryAfterDenial& in, Out& out);
    void on(std::uint64_t now, const input::Leave& in, Out& out);
    void on(std::uint64_t now, const input::ConnectionClosed& in, Out& out);
    void on(std::uint64_t now, const input::Tick& in, Out& out);
    void on(std::uint64_t now, const input::ReconnectNow& in, Out& out);
    void on(std::uint64_t now, const input::RelayCapability& in, Out& out);
    void on(std::uint64_t now, const input::RelayReady& in, Out& out);
    void on(std::uint64_t now, const input::ParentLinkUp& in, Out& out);
    void on(std::uint64_t now, const input::ParentLinkRetryable& in, Out& out);
    void on(std::uint64_t now, const input::ParentLinkFailed& in, Out& out);
    void on(std::uint64_t now, const input::ParentLinkRefused& in, Out& out);

    // Connection life.
    void admission(std::uint64_t now, const proto::Admit& admit, const proto::StreamId8& field, Out& out);
    void end(ViewerState terminal, std::uint32_t code, Out& out);
    void reset_link(Out& out);
    void schedule_reconnect(std::uint64_t now, Out& out);
    void dial_at(std::uint64_t at, Out& out);
    void record_fault(std::uint64_t now, Out& out);
    std::uint32_t next_seq() noexcept;

    // Media checks and feedback.
    void refresh_media_ok(std::uint64_t now);
    void request_keyframe(std::uint64_t now, Out& out);
    void check_stall(std::uint64_t now, Out& out);
    void cut_report(std::uint64_t now);
    void send_clock_ping(std::uint64_t now, Out& out);
    void track_keyframes_and_gaps(std::uint64_t now, const input::FrameReceived& frame);

    // Forwarding.
    bool relays() const noexcept;
    std::optional<std::string> relay_offer() const;
    void announce(std::uint64_t now, Out& out);
    void assign_parent(const proto::AssignParent& assignment, Out& out);
    void fail_parent(std::uint8_t reason, std::uint8_t detail, Out& out);

    ViewerStatus current_status() const;
    bool watching() const noexcept { return std::holds_alternative<phase::Watching>(state_); }
    bool dialing() const noexcept { return std::holds_alternative<phase::Dialing>(state_); }

    ViewerSessionConfig config_;
    ViewerIdentity identity_;
    Instant created_at_;

    ViewerState state_{phase::Dialing{}};
    ViewerStatus last_status_{status::Connecting{}};

    bool connected_{false};
    std::uint32_t control_seq_{0};
    std::uint32_t control_received_{0};
    HelloNonce stream_id_{};

    // Admission.
    proto::StreamId8 stream_tag_{};
    std::optional<proto::Admit> admit_;
    bool admission_live_{false};

    // Reconnects.
    std::optional<std::uint64_t> first_failure_;
    std::uint32_t attempts_{0};
    bool reconnecting_{false};
    std::uint32_t reconnect_attempt_{0};
    std::uint64_t reconnect_at_{0};
    bool denial_retry_used_{false};
    std::uint32_t decode_retries_{0};
    std::uint64_t decode_window_start_{0};
    std::uint32_t decode_window_count_{0};

    // Media acceptance.
    std::optional<DirectPathTimer> path_timer_;
    PathVerdict media_ok_{PathVerdict::Pending};
    StampedSeqWindow frames_;
    SeqWindow audio_;
    std::uint32_t rejected_frames_{0};
    std::uint32_t rejected_audio_{0};
    std::uint32_t media_faults_{0};
    std::uint32_t dials_{0};

    // Key frames and gaps.
    std::optional<std::uint32_t> last_keyframe_;
    std::uint64_t progress_at_{0};
    std::optional<Gap> oldest_gap_;
    std::optional<std::uint64_t> last_keyframe_request_;

    // Feedback.
    bool feedback_on_{false};
    FeedbackRing ring_;
    std::uint64_t bytes_total_{0};
    std::uint32_t lost_count_{0};
    std::uint64_t last_report_at_{0};
    std::uint64_t next_report_at_{0};
    std::optional<proto::Feedback> pending_report_;

    // Clock.
    ClockEstimate clock_;
    std::optional<std::uint64_t> last_ping_at_;
    std::uint32_t next_ping_id_{0};

    FaultLimiter faults_;

    // Forwarding.
    std::optional<std::string> relay_url_;
    bool relay_usable_{false};
    bool relay_ready_{false};
    std::optional<Share> last_share_;
    ParentAssignment parent_;
    ParentLink parent_link_{ParentLink::None};
    std::uint64_t parent_retry_at_{0};
    bool parent_retry_used_{false};
    ParentGate gate_;
};

inline ViewerActions viewer_session_handle(ViewerSession& session, std::uint64_t now_us,
                                           const ViewerSessionInput& input) {
    return session.handle(now_us, input);
}

inline std::uint64_t viewer_clock_now(const ViewerSession& session, ViewerSession::Instant now) noexcept {
    return session.clock_now(now);
}

}  // namespace qm::session::viewer
