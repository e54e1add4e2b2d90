#pragma once
// What the session asks the streamer to do, in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/control_message.hpp"
#include "session/streamer/session_types.hpp"
#include "session/viewer/inline_list.hpp"

namespace qm::session::streamer {

// Where a signed record goes: the viewer's key and its hello nonce.
struct Addressing {
    PeerId peer{};
    HelloNonce hello_nonce;
};

struct SendControl {
    std::uint32_t seq{0};
    ConnId conn_id{0};
    Addressing addressing;
    StreamId8 stream_field{};
    proto::ControlMessage message;
};
struct HelloAccepted {
    ConnId conn_id{0};
};
struct StartMedia {
    ConnId conn_id{0};
};
struct StopMedia {
    ConnId conn_id{0};
};
struct Disconnect {
    std::uint32_t close_code{0};
    ConnId conn_id{0};
};
struct SendClockPong {
    ConnId conn_id{0};
    std::uint64_t t2_us{0};
    std::uint64_t t1_us{0};
    std::uint32_t ping_id{0};
};
struct RequestKeyframe {};
struct SetTargetBitrate {
    std::uint32_t bps{0};
};
struct PersistBlock {
    PeerId peer{};
};
struct PenalizeSource {
    AdmissionSource source;
};
struct AdmissionNote {
    PeerId peer{};
};
struct PublishViewers {};
struct RefreshInvite {};
struct StreamLive {};
struct SessionEnded {};
struct SetViewerFec {
    std::uint16_t enabled{0};
    std::uint16_t level{0};
    ConnId conn_id{0};
};
struct SendAssignParent {
    std::uint32_t seq{0};
    ConnId conn_id{0};
    Addressing addressing;
    StreamId8 stream_field{};
    std::unique_ptr<proto::AssignParent> body;
};
struct SendExpectChild {
    std::uint32_t seq{0};
    ConnId conn_id{0};
    Addressing addressing;
    StreamId8 stream_field{};
    PeerId child{};
    std::uint64_t expires_us{0};
    std::optional<std::string> name;
};
struct SendChildNotice {
    std::uint32_t seq{0};
    ConnId conn_id{0};
    Addressing addressing;
    StreamId8 stream_field{};
    std::uint8_t departure{0};
    PeerId departed{};  // the child that left
};
// Trust levels: 0 approved by the user, 1 single-use invite, 2 trusted for sharing, 3 promoted.
struct TrustChanged {
    PeerId peer{};
    std::uint8_t level{0};
};

// The tag of an action is its index.
using SessionAction =
    std::variant<SendControl, HelloAccepted, StartMedia, StopMedia, Disconnect, SendClockPong, RequestKeyframe,
                 SetTargetBitrate, PersistBlock, PenalizeSource, AdmissionNote, PublishViewers, RefreshInvite,
                 StreamLive, SessionEnded, SetViewerFec, SendAssignParent, SendExpectChild, SendChildNotice,
                 TrustChanged>;

// The answer of one call: four actions in place before it allocates.
using ActionList = viewer::InlineList<SessionAction, 4>;

// The close codes the session puts into Disconnect.
namespace close_code {
inline constexpr std::uint32_t kStreamStopped = 2;
inline constexpr std::uint32_t kKicked = 3;
inline constexpr std::uint32_t kRefused = 4;
inline constexpr std::uint32_t kNoGreeting = 5;
inline constexpr std::uint32_t kFault = 6;
inline constexpr std::uint32_t kEvicted = 7;
inline constexpr std::uint32_t kTooOld = 8;
inline constexpr std::uint32_t kReplaced = 9;
}  // namespace close_code

}  // namespace qm::session::streamer
