/*
 * Checks two conversions made for a viewer's page: a session status into the state, message and
 * flags that the page shows, and an admission into the tile's format. Both are plain functions of
 * their input, so the tests compare results without a session or a connection.
 */
#include "node/viewer/actions.hpp"

#include <gtest/gtest.h>

namespace qm::node::viewer {
namespace {

namespace st = session::viewer::status;
namespace en = session::viewer::ended;

TEST(StatusUpdate, EverySessionStatusHasItsPageState) {
    struct Row {
        session::viewer::ViewerStatus status;
        WatchState state;
        std::optional<WatchMessage> message;
        bool retry_waiting;
        bool blocked;
        std::optional<std::string> version;
    };
    using enum WatchState;
    using M = WatchMessage;
    // Retry_waiting is set for just the two denials that carry a value in their first field, 7 and
    // 9. Kicked sets blocked for 1 but not for 0. The required version is packed as major from bit
    // 32, minor from bit 16 and patch in the low 16 bits, so 2, 10 and 3 read as "2.10.3".
    const Row rows[] = {
        {st::Connecting{}, Connecting, {}, false, false, {}},
        {st::WatchingPending{}, Connecting, {}, false, false, {}},
        {st::RelayOnly{}, CantReachDirectly, M::CantReachDirectlyTips, false, false, {}},
        {st::AwaitingApproval{}, WaitingForApproval, {}, false, false, {}},
        {st::Watching{}, Watching, {}, false, false, {}},
        {st::Reconnecting{5, 1}, Reconnecting, {}, false, false, {}},
        {en::Denied{std::nullopt, 1}, Denied, M::NotAdmitted, false, false, {}},
        {en::Denied{7, 2}, Denied, M::StreamFull, true, false, {}},
        {en::Denied{std::nullopt, 3}, Denied, M::StreamerOutdated, false, false, {}},
        {en::Denied{std::nullopt, 4}, Denied, M::NotAdmitted, false, false, {}},
        {en::Denied{9, 5}, Denied, M::ApprovalTimedOut, true, false, {}},
        {en::Left{}, Ended, M::ConnectionLost, false, false, {}},
        {en::StreamEnded{0}, Ended, M::StreamerStopped, false, false, {}},
        {en::StreamEnded{1}, Ended, M::StreamerError, false, false, {}},
        {en::StreamEnded{2}, Ended, M::StreamerAppClosed, false, false, {}},
        {en::Kicked{1}, Kicked, {}, false, true, {}},
        {en::Kicked{0}, Kicked, {}, false, false, {}},
        {en::UpdateRequired{(std::uint64_t{2} << 32) | (std::uint64_t{10} << 16) | 3},
         UpdateRequired,
         {},
         false,
         false,
         "2.10.3"},
        {en::TooManyFaults{}, Ended, M::ConnectionLost, false, false, {}},
        {en::DecodeFailure{}, Ended, M::ConnectionLost, false, false, {}},
        {en::ProtocolViolation{}, Ended, M::ConnectionLost, false, false, {}},
        {en::ConnectionLost{}, Ended, M::ConnectionLost, false, false, {}},
    };
    for (const Row& r : rows) {
        const auto u = status_update_of("w3", r.status);
        // The trace gives the status alternative, not the row: all five Denied rows share one
        // index, so read it together with the values that differ.
        SCOPED_TRACE(r.status.index());
        EXPECT_EQ(u.watch_id, "w3");
        EXPECT_EQ(u.state, r.state);
        EXPECT_EQ(u.message, r.message);
        EXPECT_EQ(u.retry_waiting, r.retry_waiting);
        EXPECT_EQ(u.blocked, r.blocked);
        EXPECT_EQ(u.required_app_version, r.version);
    }
}

TEST(TileFormatOf, TakesTheAdmissionsStreamParameters) {
    proto::Admit admit;
    admit.codec = proto::VideoCodec::H264;
    admit.param_a = 100;
    admit.param_b = 40;
    admit.width = 1920;
    admit.height = 1080;
    admit.fps = 60;
    admit.audio = true;
    admit.caps = 5;
    // The fields are in another order than in the admission: caps 5 comes right after the size,
    // then 100 and 40, the frame rate, the codec as 1 and the audio flag. The numbers differ from
    // each other, so swapped fields would fail the comparison.
    EXPECT_EQ(tile_format_of(admit), (TileFormat{1920, 1080, 5, 100, 40, 60, 1, true}));
}

}  // namespace
}  // namespace qm::node::viewer
