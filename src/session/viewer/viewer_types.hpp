#pragma once
// The vocabulary of the viewer session: its configuration, its states and the statuses it reports, the
// inputs the watch task feeds it and the actions it answers with.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proto/control_message.hpp"
#include "proto/datagram.hpp"
#include "proto/envelope.hpp"
#include "proto/ids.hpp"
#include "session/viewer/inline_list.hpp"

namespace qm::session::viewer {

// All times in microseconds of the session clock. The defaults are the values the viewer runs with.
struct ViewerSessionConfig {
    std::uint64_t relay_only_limit_us{9'000'000};      // relay-only this long: the status becomes relay-only
    std::uint64_t direct_settle_us{2'000'000};         // direct again this long before media is accepted
    std::uint64_t stall_base_us{300'000};              // stall threshold before the round trip is added
    std::uint64_t decode_error_window_us{10'000'000};  // window of the decode-error count
    std::uint64_t reconnect_window_us{120'000'000};    // reconnects must fall this close to the first failure
    std::uint64_t denied_retry_delay_us{5'000'000};    // a denied viewer may retry once after this
    std::uint64_t clock_ping_interval_us{1'000'000};   // least spacing of clock pings
    std::uint32_t decode_error_threshold{5};           // more decode errors than this in a window restart
    std::uint32_t max_attempts{3};                     // reconnect attempts, and decode-error restarts
};

// What every Hello of this watch carries besides its nonce; the viewer task gives the two values their
// meaning and the session copies them unchanged.
struct HelloIdentity {
    proto::PeerId viewer_key{};
    std::string display_name;
    std::uint32_t value32{0};
    std::uint16_t value16{0};
    friend bool operator==(const HelloIdentity&, const HelloIdentity&) = default;
};

struct ViewerIdentity {
    proto::PeerId admit_id{};  // the id an Admit must name: this viewer's own key
    proto::VerifyingKey streamer_key;
    HelloIdentity hello;
};

// The per-connection random value of a Hello, which every streamer record for the connection is signed over.
using HelloNonce = std::array<std::uint8_t, 16>;

// A frame header marks a key frame with bit 1 of its flags (the writer sets bits 1 and 2 together).
constexpr bool is_key_frame_flags(std::uint32_t flags) noexcept {
    return (flags & 0x2u) != 0;
}

namespace phase {
struct Dialing {  // also while a reconnect is scheduled
    friend bool operator==(const Dialing&, const Dialing&) = default;
};
struct AwaitingApproval {
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};
struct Watching {
    friend bool operator==(const Watching&, const Watching&) = default;
};
}  // namespace phase

// The terminal states, each with its reason.
namespace ended {
struct Left {
    friend bool operator==(const Left&, const Left&) = default;
};
struct StreamEnded {
    std::uint8_t reason{0};
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};
struct Kicked {
    std::uint8_t flag{0};  // 1 when the streamer also blocked this viewer
    friend bool operator==(const Kicked&, const Kicked&) = default;
};
struct Denied {
    std::optional<std::uint64_t> retry_at;  // when a retry is allowed; none when it is not
    std::uint8_t reason{1};
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct UpdateRequired {
    std::uint64_t version{0};  // major << 32 | minor << 16 | patch
    friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
};
struct TooManyFaults {
    friend bool operator==(const TooManyFaults&, const TooManyFaults&) = default;
};
struct DecodeFailure {
    friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};
struct ProtocolViolation {
    friend bool operator==(const ProtocolViolation&, const ProtocolViolation&) = default;
};
struct ConnectionLost {
    friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
}  // namespace ended

using ViewerState =
    std::variant<phase::Dialing, phase::AwaitingApproval, phase::Watching, ended::Left, ended::StreamEnded,
                 ended::Kicked, ended::Denied, ended::UpdateRequired, ended::TooManyFaults,
                 ended::DecodeFailure, ended::ProtocolViolation, ended::ConnectionLost>;

inline bool is_terminal(const ViewerState& state) noexcept {
    return state.index() >= 3;
}

namespace status {
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Reconnecting {
    std::uint64_t at_us{0};
    std::uint32_t attempt{0};
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct AwaitingApproval {
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};
struct WatchingPending {  // admitted, the path has not settled
    friend bool operator==(const WatchingPending&, const WatchingPending&) = default;
};
struct RelayOnly {  // admitted, no usable direct path
    friend bool operator==(const RelayOnly&, const RelayOnly&) = default;
};
struct Watching {  // media accepted
    friend bool operator==(const Watching&, const Watching&) = default;
};
}  // namespace status

// What the user sees of a watch; terminal states are reported as they are.
using ViewerStatus =
    std::variant<status::Connecting, status::Reconnecting, status::AwaitingApproval, status::WatchingPending,
                 status::RelayOnly, status::Watching, ended::Left, ended::StreamEnded, ended::Kicked,
                 ended::Denied, ended::UpdateRequired, ended::TooManyFaults, ended::DecodeFailure,
                 ended::ProtocolViolation, ended::ConnectionLost>;

// The AssignParent record a parent assignment holds; shared, never changed once received.
using ParentAssignment = std::shared_ptr<const proto::AssignParent>;

namespace input {
struct Connected {
    bool relay_only{false};
    HelloNonce stream_id{};
};
struct ConnectionLost {
    bool fatal{false};
};
// A control message that the watch task verified, with its envelope's 8-byte stream field.
struct Control {
    proto::ControlMessage message;
    proto::StreamId8 stream_field{};
};
struct ProtocolViolation {};
struct FrameReceived {
    std::uint64_t first_arrival_us{0};
    std::uint64_t capture_us{0};
    proto::StreamId8 stream_tag{};
    std::uint32_t number{0};
    proto::VideoCodec codec{proto::VideoCodec::H264};
    bool keyframe{false};  // is_key_frame_flags of the header
    std::uint32_t size{0};
};
// The frame intake's result: 0 and 1 are faults of the peer, 2 and 3 are harmless, 4 and above lost frames.
struct FrameOutcome {
    std::uint8_t kind{0};
};
struct AudioReceived {
    std::uint32_t number{0};
};
struct FrameSignatureFailed {
    bool other_error{false};  // false: the signature did not verify; true: another verification error
};
// An audio datagram of the admitted stream that failed its check.
struct AudioRejected {
    bool other_reason{false};  // false: its signature did not verify; true: it did not decode
};
struct ClockPingReceived {
    std::uint64_t t1{0};  // the streamer's send time
    std::uint32_t id{0};
};
struct ClockPong {
    std::uint64_t t1{0};  // our send time, echoed
    std::uint64_t t2{0};  // the streamer's receive time
    std::uint64_t t3{0};  // the streamer's send time
    std::uint32_t id{0};
};
struct PathChanged {
    bool relay_only{false};
};
struct DecodeErrors {
    std::uint32_t count{0};
};
struct RetryAfterDenial {};
struct Leave {};
struct ConnectionClosed {
    std::uint32_t code{kNoCode};
    static constexpr std::uint32_t kNoCode = 0xFFFFFFFF;
};
struct Tick {};
struct ReconnectNow {};
struct RelayCapability {
    std::optional<std::string> relay_url;
    bool usable{false};
};
struct RelayReady {};
struct ParentLinkUp {};
struct ParentLinkRetryable {
    std::uint8_t detail{0};
};
struct ParentLinkFailed {
    std::uint8_t detail{0};
};
struct ParentLinkRefused {};
}  // namespace input

using ViewerSessionInput =
    std::variant<input::Connected, input::ConnectionLost, input::Control, input::ProtocolViolation,
                 input::FrameReceived, input::FrameOutcome, input::AudioReceived, input::FrameSignatureFailed,
                 input::ClockPingReceived, input::ClockPong, input::PathChanged, input::DecodeErrors,
                 input::RetryAfterDenial, input::Leave, input::ConnectionClosed, input::Tick,
                 input::ReconnectNow, input::RelayCapability, input::RelayReady, input::ParentLinkUp,
                 input::ParentLinkRetryable, input::ParentLinkFailed, input::ParentLinkRefused,
                 input::AudioRejected>;

namespace action {
struct SendHello {
    HelloNonce stream_id{};
    HelloIdentity identity;
    friend bool operator==(const SendHello&, const SendHello&) = default;
};
struct SendKeyframeRequest {  // ViewerNoticeB
    std::uint32_t seq{0};
    friend bool operator==(const SendKeyframeRequest&, const SendKeyframeRequest&) = default;
};
struct SendLeave {  // ViewerNoticeC
    std::uint32_t seq{0};
    friend bool operator==(const SendLeave&, const SendLeave&) = default;
};
struct SendFeedback {
    proto::Feedback report;  // valid for encode_feedback
    friend bool operator==(const SendFeedback& a, const SendFeedback& b) noexcept {
        const auto ea = a.report.used_entries();
        const auto eb = b.report.used_entries();
        return a.report.interval_us == b.report.interval_us && a.report.count == b.report.count &&
               a.report.lost_frames == b.report.lost_frames &&
               std::equal(ea.begin(), ea.end(), eb.begin(), eb.end());
    }
};
struct SendClockPing {
    std::uint64_t t1_us{0};
    std::uint32_t id{0};
    friend bool operator==(const SendClockPing&, const SendClockPing&) = default;
};
struct SendClockPong {  // the viewer task adds its own send time
    std::uint64_t t2_us{0};
    std::uint64_t t1_us{0};
    std::uint32_t id{0};
    friend bool operator==(const SendClockPong&, const SendClockPong&) = default;
};
struct FrameAccepted {
    friend bool operator==(const FrameAccepted&, const FrameAccepted&) = default;
};
struct AudioAccepted {
    bool previous_missing{false};  // decode the packet's copy of the previous one first
    friend bool operator==(const AudioAccepted&, const AudioAccepted&) = default;
};
struct Admitted {
    proto::Admit admit;
    proto::StreamId8 stream_tag{};
    friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct StreamStopped {
    friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
};
struct CloseConnection {
    std::uint32_t code{0};
    friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
};
struct DialAt {
    std::uint64_t at_us{0};
    friend bool operator==(const DialAt&, const DialAt&) = default;
};
struct StatusChanged {
    ViewerStatus status;
    friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
};
struct ConnectParent {
    ParentAssignment assignment;
    friend bool operator==(const ConnectParent&, const ConnectParent&) = default;
};
struct ChildAwaitEnded {
    proto::PeerId child{};
    std::uint8_t reason{0};  // 2: the streamer's outcome arrived; 5: relaying was given up
    friend bool operator==(const ChildAwaitEnded&, const ChildAwaitEnded&) = default;
};
struct SendShareStreams {
    std::uint32_t seq{0};
    std::optional<std::string> relay_url;  // none withdraws the offer
    friend bool operator==(const SendShareStreams&, const SendShareStreams&) = default;
};
struct SendParentFailed {
    std::uint32_t seq{0};
    std::uint8_t reason{0};
    proto::PeerId parent{};
    std::uint8_t detail{0};
    friend bool operator==(const SendParentFailed&, const SendParentFailed&) = default;
};
}  // namespace action

using ViewerAction =
    std::variant<action::SendHello, action::SendKeyframeRequest, action::SendLeave, action::SendFeedback,
                 action::SendClockPing, action::SendClockPong, action::FrameAccepted, action::AudioAccepted,
                 action::Admitted, action::StreamStopped, action::CloseConnection, action::DialAt,
                 action::StatusChanged, action::ConnectParent, action::ChildAwaitEnded,
                 action::SendShareStreams, action::SendParentFailed>;

// The answer to one input, in the order the viewer task carries it out; four actions fit without allocating.
using ViewerActions = InlineList<ViewerAction, 4>;

}  // namespace qm::session::viewer
