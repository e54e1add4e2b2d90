/*
 * Session results are translated here into the fixed vocabulary of the page. status_update_of
 * visits the status variant, picks one watch state for each alternative and fills only the extra
 * fields that state needs, leaving the others at their defaults. The numeric reasons carried by a
 * denial or a stream end go through small switches whose default gives a general message, so an
 * unknown number still yields a valid update.
 */
#include "node/viewer/actions.hpp"

#include "proto/ids.hpp"

namespace qm::node::viewer {

namespace {

namespace st = session::viewer::status;
namespace en = session::viewer::ended;

WatchMessage denial_message(std::uint8_t reason) {
    switch (reason) {
        case 2:
            return WatchMessage::StreamFull;
        case 3:
            return WatchMessage::StreamerOutdated;
        case 5:
            return WatchMessage::ApprovalTimedOut;
        default:
            return WatchMessage::NotAdmitted;  // 1, 4 and anything the decoder let through
    }
}

// Reason 1 has no case of its own and reads as a streamer error, like an unknown number.
WatchMessage stream_end_message(std::uint8_t reason) {
    switch (reason) {
        case 0:
            return WatchMessage::StreamerStopped;
        case 2:
            return WatchMessage::StreamerAppClosed;
        default:
            return WatchMessage::StreamerError;
    }
}

// Three 16-bit parts are packed with the first in bits 32 to 47 and the last in bits 0 to 15:
// 0x0000000100020003 gives the parts 1, 2 and 3. The casts drop whatever lies above bit 47.
std::string version_text(std::uint64_t packed) {
    const proto::AppVersion version{static_cast<std::uint16_t>(packed >> 32),
                                    static_cast<std::uint16_t>(packed >> 16),
                                    static_cast<std::uint16_t>(packed)};
    std::string text;
    proto::fmt_three_part_version(version, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

}  // namespace

update::StatusChanged status_update_of(std::string watch_id, const session::viewer::ViewerStatus& status) {
    update::StatusChanged out;
    out.watch_id = std::move(watch_id);
    std::visit(
        [&]<class S>(const S& s) {
            // The branches are compile-time because fields such as reason or version exist only in
            // some alternatives; a run-time test would not compile. A pending watch shows the page
            // the same state as a connecting one.
            if constexpr (std::is_same_v<S, st::Connecting> || std::is_same_v<S, st::WatchingPending>) {
                out.state = WatchState::Connecting;
            } else if constexpr (std::is_same_v<S, st::Reconnecting>) {
                out.state = WatchState::Reconnecting;
            } else if constexpr (std::is_same_v<S, st::AwaitingApproval>) {
                out.state = WatchState::WaitingForApproval;
            } else if constexpr (std::is_same_v<S, st::RelayOnly>) {
                out.state = WatchState::CantReachDirectly;
                out.message = WatchMessage::CantReachDirectlyTips;
            } else if constexpr (std::is_same_v<S, st::Watching>) {
                out.state = WatchState::Watching;
            } else if constexpr (std::is_same_v<S, en::Denied>) {
                out.state = WatchState::Denied;
                out.message = denial_message(s.reason);
                // Tells whether a retry time is set. In confirm_watch, a denied record whose
                // retry_waiting is false makes the command a successful no-op.
                out.retry_waiting = s.retry_at.has_value();
            } else if constexpr (std::is_same_v<S, en::StreamEnded>) {
                out.state = WatchState::Ended;
                out.message = stream_end_message(s.reason);
            } else if constexpr (std::is_same_v<S, en::Kicked>) {
                out.state = WatchState::Kicked;
                out.blocked = s.flag != 0;
            } else if constexpr (std::is_same_v<S, en::UpdateRequired>) {
                out.state = WatchState::UpdateRequired;
                out.required_app_version = version_text(s.version);
            } else {
                // Left, too many faults, a decode failure, a protocol violation, a lost connection.
                out.state = WatchState::Ended;
                // A status type newly added to the variant lands here without a compile error, so
                // it needs a branch above if the page is to show anything else.
                out.message = WatchMessage::ConnectionLost;
            }
        },
        status);
    return out;
}

// The values are matched to the fields of TileFormat by position, so a change in that type's field
// order must be repeated here.
TileFormat tile_format_of(const proto::Admit& admit) {
    return TileFormat{admit.width,
                      admit.height,
                      admit.caps,
                      admit.param_a,
                      admit.param_b,
                      admit.fps,
                      static_cast<std::uint8_t>(admit.codec),
                      admit.audio};
}

}  // namespace qm::node::viewer
