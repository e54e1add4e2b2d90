// The connection's small rules as tables: the spacing of clock pings and what a connection's end tells the
// session.
#include "node/viewer/record_check.hpp"

#include <gtest/gtest.h>

namespace qm::node::viewer {
namespace {

TEST(PingSpacing, TheFirstThenOnlyAHundredMillisecondsLaterAndNeverBefore) {
    PingSpacing spacing;
    EXPECT_TRUE(spacing.take(500'000));
    EXPECT_FALSE(spacing.take(599'999));
    EXPECT_TRUE(spacing.take(600'000));
    EXPECT_FALSE(spacing.take(100));  // a time before the last one taken
    EXPECT_TRUE(spacing.take(700'000));
}

TEST(ConnectionEndCode, PeerCodesUpToTwelvePassOthersAreSixAndOwnClosesGiveNothing) {
    using transport::CloseKind;
    using transport::CloseReason;
    constexpr std::uint32_t kNone = session::viewer::input::ConnectionClosed::kNoCode;
    const struct {
        CloseReason reason;
        std::optional<std::uint32_t> code;
    } rows[] = {
        {{CloseKind::ClosedByPeer, 0, 0}, 0u},
        {{CloseKind::ClosedByPeer, 0, 12}, 12u},
        {{CloseKind::ClosedByPeer, 0, 13}, 6u},
        {{CloseKind::ClosedByPeer, 0, 1ull << 40}, 6u},
        {{CloseKind::ClosedLocally, 1, 0}, std::nullopt},
        {{CloseKind::TimedOut, 0, 0}, kNone},
        {{CloseKind::Failed, 0, 0}, kNone},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(connection_end_code(row.reason), row.code)
            << static_cast<int>(row.reason.kind) << " " << row.reason.peer_code;
    }
}

}  // namespace
}  // namespace qm::node::viewer
