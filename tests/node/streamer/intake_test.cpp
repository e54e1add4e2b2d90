/*
 * Checks how incoming control records and datagrams are judged, and how link counters become
 * feedback figures and lists of anomaly reasons. Small builders put records together byte by byte,
 * big-endian: a 14-byte envelope first, then whatever body a case appends. The control tests hand
 * one next_seq variable through successive judge_control_record calls, so a verdict depends on the
 * records accepted before it. The datagram, figures and anomaly tests pass everything in as
 * arguments, and compare either a variant index or exact numbers.
 */
#include "node/streamer/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::node::streamer {
namespace {

using Record = std::vector<std::uint8_t>;

// Appends the high byte first, so 0x1234 becomes 0x12, 0x34; put_u32 builds on this and sends its
// high half first.
void put_u16(Record& r, std::uint16_t v) {
    r.push_back(static_cast<std::uint8_t>(v >> 8));
    r.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Record& r, std::uint32_t v) {
    put_u16(r, static_cast<std::uint16_t>(v >> 16));
    put_u16(r, static_cast<std::uint16_t>(v));
}

// Lays out version at byte 0, kind at 1, the sequence at 2 to 5 and eight copies of stream_byte at
// 6 to 13. A body therefore starts at index 14.
Record envelope(std::uint8_t version, std::uint8_t kind, std::uint32_t seq, std::uint8_t stream_byte = 0) {
    // The braces matter: they make a two-byte list, where parentheses would make `version` copies
    // of `kind`.
    Record r{version, kind};
    put_u32(r, seq);
    r.insert(r.end(), 8, stream_byte);
    return r;
}

// A Hello of envelope and protocol version `version` (the newer form keeps only its fixed part).
Record hello_record(std::uint8_t version = 2, std::uint32_t seq = 0, std::uint8_t stream_byte = 0) {
    Record r = envelope(version, proto::kKindHello, seq, stream_byte);
    r.push_back(version);
    put_u16(r, 1), put_u16(r, 2), put_u16(r, 3);
    // Sixteen distinct bytes, 0xB0 to 0xBF, so a decoder that starts at the wrong offset gives a
    // wrong hello_nonce[0].
    for (int i = 0; i < 16; ++i) r.push_back(static_cast<std::uint8_t>(0xB0 + i));
    if (version <= 2) {
        r.push_back(0);                   // flags: no token
        if (version == 2) put_u16(r, 1);  // caps: shards
        // A length prefix for the name that follows; it must change together with the string.
        r.push_back(4);
        for (char c : std::string("Anna")) r.push_back(static_cast<std::uint8_t>(c));
    } else {
        r.insert(r.end(), 8, 0);
    }
    return r;
}

// Fixed at version 2 and without a body, so cases that need a body or another version alter the
// returned bytes.
Record notice(std::uint8_t kind, std::uint32_t seq, std::uint8_t stream_byte = 0) {
    return envelope(2, kind, seq, stream_byte);
}

enum class Want { Hello, NoticeB, NoticeC, Violation };

// Relies on the order of the alternatives in ControlVerdict. Reordering them would mislabel
// verdicts here and break the index checks in the tests below.
Want kind_of(const ControlVerdict& v) {
    switch (v.index()) {
        case 0:
            return Want::Hello;
        case 1:
            return Want::NoticeB;
        case 2:
            return Want::NoticeC;
        default:
            return Want::Violation;
    }
}

// verdicts[i] is the expected outcome of records[i], so both lists need the same length.
struct IntakeRow {
    const char* what;
    std::vector<Record> records;
    std::vector<Want> verdicts;
};

TEST(ControlIntake, OrderAndShapeRules) {
    Record notice_c_with_byte = notice(proto::kKindViewerNoticeC, 1);
    notice_c_with_byte.push_back(0);
    Record parent_failed = notice(proto::kKindParentFailed, 1);
    parent_failed.insert(parent_failed.end(), 34, 0);
    // Index 14 is the first body byte, just past the envelope.
    parent_failed[14] = 0x11;
    Record share_streams = notice(proto::kKindShareStreams, 1);
    share_streams.push_back(0);
    Record child_report = notice(proto::kKindChildReport, 1);
    child_report.insert(child_report.end(), 14, 0);
    Record too_long = notice(proto::kKindViewerNoticeB, 1);
    too_long.resize(4097);

    const IntakeRow rows[] = {
        {"a NoticeB first", {notice(proto::kKindViewerNoticeB, 0)}, {Want::Violation}},
        {"a second Hello", {hello_record(), hello_record(2, 1)}, {Want::Hello, Want::Violation}},
        {"a Hello with a stream field", {hello_record(2, 0, 7)}, {Want::Violation}},
        {"NoticeB at 1, then at 1 again",
         {hello_record(), notice(proto::kKindViewerNoticeB, 1, 9), notice(proto::kKindViewerNoticeB, 1)},
         {Want::Hello, Want::NoticeB, Want::Violation}},
        {"NoticeB at 2 after the Hello",
         {hello_record(), notice(proto::kKindViewerNoticeB, 2)},
         {Want::Hello, Want::Violation}},
        {"NoticeC with a body byte", {hello_record(), notice_c_with_byte}, {Want::Hello, Want::Violation}},
        {"NoticeC", {hello_record(), notice(proto::kKindViewerNoticeC, 1)}, {Want::Hello, Want::NoticeC}},
        {"a well-formed ParentFailed", {hello_record(), parent_failed}, {Want::Hello, Want::Violation}},
        {"ShareStreams", {hello_record(), share_streams}, {Want::Hello, Want::Violation}},
        {"ChildReport", {hello_record(), child_report}, {Want::Hello, Want::Violation}},
        {"a streamer's kind",
         {hello_record(), envelope(2, proto::kKindDenied, 1)},
         {Want::Hello, Want::Violation}},
        {"an unknown kind", {hello_record(), envelope(2, 71, 1)}, {Want::Hello, Want::Violation}},
        {"13 bytes", {hello_record(), Record(13, 0)}, {Want::Hello, Want::Violation}},
        {"4097 bytes", {hello_record(), too_long}, {Want::Hello, Want::Violation}},
        {"a version-1 Hello", {hello_record(1)}, {Want::Hello}},
        {"a newer Hello", {hello_record(3)}, {Want::Hello}},
        {"a version-1 notice",
         {hello_record(),
          [] {
              auto r = notice(proto::kKindViewerNoticeB, 1);
              // Overwrites only the version byte. The kind and the sequence stay right for this
              // position, so the version alone must cause the violation.
              r[0] = 1;
              return r;
          }()},
         {Want::Hello, Want::Violation}},
    };
    for (const IntakeRow& row : rows) {
        // Starts again at 0 for each row, since a row stands for a fresh connection whose first
        // record carries sequence 0.
        std::uint32_t next_seq = 0;
        // Guards the verdicts[i] lookup below; a mismatch ends the whole test, not just this row.
        ASSERT_EQ(row.records.size(), row.verdicts.size()) << row.what;
        for (std::size_t i = 0; i < row.records.size(); ++i) {
            // next_seq goes in by reference and moves on when a record passes: after a Hello at 0
            // and a NoticeB at 1 it is 2, so a second record at 1 is refused.
            const auto verdict = judge_control_record(next_seq, row.records[i]);
            EXPECT_EQ(kind_of(verdict), row.verdicts[i]) << row.what << ", record " << i;
        }
    }
}

TEST(ControlIntake, WhatPassesCarriesItsFieldsAndAdvancesTheSequence) {
    std::uint32_t next_seq = 0;
    auto hello = judge_control_record(next_seq, hello_record(1));
    ASSERT_EQ(hello.index(), 0u);
    EXPECT_EQ(std::get<proto::Hello>(hello).proto_ver, 1);
    EXPECT_EQ(std::get<proto::Hello>(hello).hello_nonce[0], 0xB0);
    EXPECT_EQ(next_seq, 1u);
    auto b = judge_control_record(next_seq, notice(proto::kKindViewerNoticeB, 1, 0x5A));
    ASSERT_EQ(b.index(), 1u);
    EXPECT_EQ(std::get<NoticeBRecord>(b).stream_field.bytes[7], 0x5A);
    EXPECT_EQ(next_seq, 2u);

    // The reason a violation names.
    auto again = judge_control_record(next_seq, notice(proto::kKindViewerNoticeB, 1));
    EXPECT_EQ(std::get<ControlViolation>(again).error, proto::ProtoError::out_of_sequence(2, 1));
    // A refused record leaves the expected sequence where it was.
    EXPECT_EQ(next_seq, 2u);

    // The sequence stops at its largest value.
    next_seq = 0xFFFF'FFFF;
    EXPECT_EQ(judge_control_record(next_seq, notice(proto::kKindViewerNoticeB, 0xFFFF'FFFF)).index(), 1u);
    // Staying at the maximum, rather than wrapping to 0, keeps early sequence numbers from
    // becoming acceptable again.
    EXPECT_EQ(next_seq, 0xFFFF'FFFFu);
}

TEST(ControlIntake, ReadFailuresOtherThanALostConnectionAreViolations) {
    using transport::ControlErrorKind;
    EXPECT_EQ(classify_read_failure({ControlErrorKind::ConnectionLost}), ReadFailure::LinkClosed);
    for (auto kind :
         {ControlErrorKind::BadLength, ControlErrorKind::RecordTimedOut, ControlErrorKind::StreamClosed}) {
        EXPECT_EQ(classify_read_failure({kind}), ReadFailure::Violation);
    }
}

TEST(DatagramIntake, FeedbackAndPingsPassEverythingElseIsUnacceptable) {
    Record ping{3};
    put_u32(ping, 77);
    // Two 32-bit halves form the 64-bit t0_us, high half first, which gives 1234.
    put_u32(ping, 0), put_u32(ping, 1234);
    const auto judged_ping = judge_datagram(ping);
    ASSERT_EQ(judged_ping.index(), 1u);
    EXPECT_EQ(std::get<proto::ClockPing>(judged_ping).ping_id, 77u);
    EXPECT_EQ(std::get<proto::ClockPing>(judged_ping).t0_us, 1234u);

    proto::Feedback report;
    report.interval_us = 50'000;
    report.lost_frames = 3;
    const auto feedback = proto::encode_feedback(report);
    ASSERT_TRUE(feedback.has_value());
    const auto judged_feedback = judge_datagram(*feedback);
    ASSERT_EQ(judged_feedback.index(), 0u) << "a viewer's report, read as one toward the streamer";
    EXPECT_EQ(std::get<proto::Feedback>(judged_feedback).lost_frames, 3u);

    Record pong{4};
    put_u32(pong, 1);
    for (int i = 0; i < 6; ++i) put_u32(pong, 0);
    // Parentheses and braces differ here: Record(1101, 2) is 1101 bytes of value 2, while
    // Record{5, 0} is just two bytes. The empty record checks that a missing tag is handled.
    const Record unacceptable[] = {pong,     Record{1, 0, 0}, Record{5, 0},   Record{6, 0, 0},
                                   Record{}, Record{9},       Record(1101, 2)};
    for (const Record& d : unacceptable) {
        EXPECT_EQ(judge_datagram(d).index(), 2u)
            << "tag " << (d.empty() ? -1 : d[0]) << ", " << d.size() << " bytes";
    }
}

TEST(FeedbackFiguresTest, GrowthSinceThePreviousFeedback) {
    transport::PathStatsSnapshot before, after;
    before.udp_bytes_sent = 1'000;
    before.packets_sent = 100;
    before.packets_lost = 5;
    after = before;
    after.path_rtt_seconds = 1;
    after.path_rtt_nanos = 2'345'678;
    // No packets sent in between: loss 0.
    EXPECT_EQ(feedback_figures(before, after), (FeedbackFigures{0, 1'002'345, 0}));
    after.udp_bytes_sent = 5'000;
    after.packets_sent = 103;
    after.packets_lost = 6;
    // Bytes grow by 5,000 - 1,000 = 4,000. One packet lost against three sent is 333,333 parts per
    // million, rounded down.
    EXPECT_EQ(feedback_figures(before, after), (FeedbackFigures{4'000, 1'002'345, 333'333}));
    // More lost than sent is capped; counters that went down count nothing.
    after.packets_lost = 50;
    // 45 lost against 3 sent would come to 15,000,000 without the cap.
    EXPECT_EQ(feedback_figures(before, after).loss_ppm, 1'000'000u);
    // The round trip comes from the second snapshot, not from a difference; `before` never had one
    // set, hence 0.
    EXPECT_EQ(feedback_figures(after, before), (FeedbackFigures{0, 0, 0}));
}

TEST(AnomalyReasons, AtMostFiveACounterInCounterOrder) {
    transport::LinkAnomalies zero, later;
    later.counts = {7, 1, 0, 2};
    // Each entry is a counter's index, repeated once per unit of growth up to five: 7 gives five
    // 0s, 1 gives one 1, 0 gives nothing and 2 gives two 3s.
    EXPECT_EQ(anomaly_reasons(zero, later), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 3, 3}));
    EXPECT_TRUE(anomaly_reasons(later, later).empty());
    transport::LinkAnomalies next = later;
    next.counts[2] = 0xFFFF'FFFF;
    // Only counter 2 grew since `later`, and even a huge jump yields five entries, so the list
    // stays short.
    EXPECT_EQ(anomaly_reasons(later, next), (std::vector<std::uint8_t>(5, 2)));
}

}  // namespace
}  // namespace qm::node::streamer
