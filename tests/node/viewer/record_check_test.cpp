// The connection's small rules as tables: which check refuses a streamer's record first, the spacing of clock
// pings and what a connection's end tells the session.
#include "node/viewer/record_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::node::viewer {
namespace {

// A Denied record's shape (envelope, one byte, signature: 79 bytes) under the given kind, sequence and size.
std::vector<std::uint8_t> record_of(std::uint8_t kind, std::uint32_t seq, std::size_t size = 79) {
    proto::Envelope envelope;
    envelope.kind = kind;
    envelope.seq = seq;
    const auto head = proto::write_envelope(envelope);
    std::vector<std::uint8_t> record(size, 0);
    std::copy(head.begin(), head.end(), record.begin());
    return record;
}

// No streamer key: a record that passes every check before the signature is refused there.
TEST(StreamerRecordCheck, TheFirstCheckThatFailsNamesTheRefusal) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> record;
        RecordRefusal refusal;
    } rows[] = {
        {"a viewer's kind", record_of(proto::kKindHello, 0), RecordRefusal::Envelope},
        {"a viewer's kind out of sequence", record_of(proto::kKindHello, 1), RecordRefusal::Envelope},
        {"over 4096 bytes", record_of(proto::kKindDenied, 0, 4097), RecordRefusal::Envelope},
        {"a sequence number ahead", record_of(proto::kKindDenied, 1), RecordRefusal::Sequence},
        {"a byte over the kind's bound", record_of(proto::kKindDenied, 0, 80), RecordRefusal::Length},
        {"within every bound", record_of(proto::kKindDenied, 0), RecordRefusal::Signature},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_streamer_record(row.record, RecordContext{});
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), row.refusal);
    }
}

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
