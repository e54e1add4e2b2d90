/*
 * Defines the inputs of the streamer session as plain values gathered in one variant. Events from
 * a link name it by connection id, while the user's decisions name a viewer by peer key;
 * ViewerConnected carries both and so ties them together. Since the variant's index is the tag,
 * inserting or reordering alternatives renumbers the events behind them.
 */
#pragma once
// What the streamer tells its session: one event per call, with the data it owns.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/datagram.hpp"
#include "session/streamer/session_types.hpp"

namespace qm::session::streamer {

// The greeting's three forms.
enum class HelloForm : std::uint16_t { Current = 0, LegacyV1 = 1, Newer = 2 };

struct Greeting {
    HelloForm form{HelloForm::Current};
    std::string name;
    proto::AppVersion app_version{};
    std::uint16_t caps{0};
    // Empty when the greeting brought no code, which is distinct from a code that matches no
    // invite.
    std::optional<InviteCode> invite_code;
    HelloNonce hello_nonce;
};

struct ViewerConnected {
    AdmissionSource source;
    std::uint8_t relay_only{0};
    ConnId conn_id{0};
    PeerId peer{};
    // A point in time in microseconds, not a duration.
    std::uint64_t hello_deadline_us{0};
};
struct HelloReceived {
    ConnId conn_id{0};
    Greeting greeting;
};
struct HelloTimeout {
    ConnId conn_id{0};
};
struct ApproveViewer {
    PeerId peer{};
};
struct DenyViewer {
    PeerId peer{};
};
struct KickViewer {
    PeerId peer{};
    bool block{false};
};
struct InviteIssued {
    InviteCode code;
    // Seconds, whereas InviteLog takes expiry and current time in microseconds; convert before
    // combining them.
    std::uint64_t issued_unix_s{0};
    // Unlike in StreamStarted, an invite may come without an address.
    std::optional<EndpointAddress> address;
};
struct AddressChanged {
    EndpointAddress address;
};
struct UnblockViewer {
    PeerId peer{};
};
struct PathChanged {
    std::uint8_t relay_only{0};
    ConnId conn_id{0};
};
struct FeedbackReceived {
    ConnId conn_id{0};
    std::uint64_t bytes_sent{0};
    std::uint64_t rtt_us{0};
    // Parts per million: 25,000 means 2.5 %.
    std::uint32_t loss_floor_ppm{0};
    proto::Feedback report{};  // count = bytes received, lost_frames = frames lost
};
struct ClockPingReceived {
    ConnId conn_id{0};
    // SendClockPong has fields for this stamp and the ping id, next to a second stamp t2.
    std::uint64_t t1_us{0};
    std::uint32_t ping_id{0};
};
struct KeyframeRequested {
    ConnId conn_id{0};
    // Has the type of StreamStarted::stream_epoch, so a request can be compared with the running
    // stream.
    StreamId8 stream_epoch{};
};
struct ViewerFault {
    std::uint8_t reason{0};
    ConnId conn_id{0};
};
struct ViewerGone {
    std::uint8_t reason{0};
    ConnId conn_id{0};
};
struct StreamStarted {
    StreamSettings settings;  // carries the rate policy's configuration
    // The stream starts with an invite already in hand, so this event carries the code and issue
    // time that InviteIssued brings for later ones.
    InviteCode first_invite;
    std::uint64_t issued_unix_s{0};
    EndpointAddress address;
    StreamId8 stream_epoch{};
    std::optional<VideoParams> video;
};
struct StreamStopped {
    std::uint8_t reason{0};
};
// Carries no time, so the current time has to come from outside the event.
struct Tick {};
struct Pause {};
struct Resume {};
struct TrustForSharing {
    PeerId peer{};
};
struct ForgetSeenViewers {};
struct ShareStreamsReceived {
    ConnId conn_id{0};
    // Empty has two meanings that `invalid` tells apart: no URL was sent, or one was sent and
    // refused.
    std::optional<std::string> url;
    bool invalid{false};  // a URL came that the decoder refused
};
struct ParentFailedReceived {
    std::uint8_t reason{0};
    PeerId peer{};  // the parent the child names
    std::uint8_t detail{0};
    ConnId conn_id{0};
};
struct ChildReportReceived {
    std::uint32_t kind{0};
    std::uint32_t rate_kbps{0};
    std::uint16_t headroom{0};
    std::uint16_t loss{0};
    std::array<std::uint16_t, 2> delay{};
    ConnId conn_id{0};
};
struct LinkStats {
    ConnId conn_id{0};
    std::uint64_t path_rtt_us{0};
    std::uint64_t packets_sent{0};
    std::uint64_t packets_lost{0};
    std::uint64_t shard_bytes_sent{0};
    std::uint64_t frame_bytes_sent{0};
    std::uint64_t repair_bytes_sent{0};
    std::uint32_t blocks_sent{0};
    std::uint32_t repairs_answered{0};
    std::uint32_t repairs_refused{0};
    bool datagrams_ok{false};
};

// The tag of an event is its index.
using StreamerSessionEvent =
    std::variant<ViewerConnected, HelloReceived, HelloTimeout, ApproveViewer, DenyViewer, KickViewer, InviteIssued,
                 AddressChanged, UnblockViewer, PathChanged, FeedbackReceived, ClockPingReceived, KeyframeRequested,
                 ViewerFault, ViewerGone, StreamStarted, StreamStopped, Tick, Pause, Resume, TrustForSharing,
                 ForgetSeenViewers, ShareStreamsReceived, ParentFailedReceived, ChildReportReceived, LinkStats>;

}  // namespace qm::session::streamer
