/*
 * Checks the rows that session_report derives from a session: their order and the fields a viewer
 * list shows. The fixture goes live with approval required, so that admit() leaves a viewer
 * waiting and ApproveViewer turns it into a watcher. Rows are read after such events, and where a
 * state would take long to reach, the tests write it straight into the session.
 */
#include "session/streamer/report.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace qm::session::streamer::testing {
namespace {

class Report : public SessionTest {
protected:
    void SetUp() override {
        StreamSettings settings = default_settings();
        settings.require_approval = true;
        settings.max_pending = 8;
        // Trusted from the start, so the row of this key can be told apart by `known`.
        settings.trusted_keys = {key(13)};
        go_live(settings);
    }
};

TEST_F(Report, WaitingViewersComeFirstLongestWaitingFirstThenWatchersAndTiesKeepConnectionOrder) {
    connect(9, 20);
    EXPECT_TRUE(session_report(session).empty()) << "still to greet";
    admit(5, 10);  // waiting since now
    admit(3, 11);  // the same microsecond: connection order
    now += 1;
    admit(1, 12);
    admit(7, 13);
    handle(ApproveViewer{key(13)});  // watching since now
    now += 1;
    admit(8, 14);
    handle(ApproveViewer{key(14)});
    record(8).state_since_us = 0;  // watching the longest

    const auto rows = session_report(session);
    ASSERT_EQ(rows.size(), 5u);
    std::vector<PeerId> order;
    for (const ReportRow& row : rows) order.push_back(row.peer);
    // Keys 11 and 10 tie, so connection 3 precedes 5; key 12 began waiting 1 us later. The
    // watchers follow, with key 14 ahead because its start was set to 0.
    EXPECT_EQ(order, (std::vector<PeerId>{key(11), key(10), key(12), key(14), key(13)}));

    const ReportRow& waiting = rows[0];
    EXPECT_EQ(waiting.kind, RowKind::Waiting);
    EXPECT_EQ(waiting.counted, 0);
    EXPECT_EQ(waiting.relay_only, 2);
    EXPECT_EQ(waiting.quality, Quality::NotRated);
    EXPECT_EQ(waiting.admission_kind, 255);
    EXPECT_EQ(waiting.invite_found, 1);
    EXPECT_EQ(waiting.invite_uses, 2) << "the two approvals used the invite";
    EXPECT_FALSE(waiting.rtt.has_value());
    EXPECT_EQ(waiting.name, "Ada");
    EXPECT_EQ(waiting.fingerprint, proto::key_fingerprint(key(11)));

    const ReportRow& watching = rows[4];
    EXPECT_EQ(watching.kind, RowKind::Watching);
    EXPECT_EQ(watching.counted, 1);
    // Key 13 was approved first, so its approval was the first of the invite's two uses.
    EXPECT_EQ(watching.invite_uses, 1);
    EXPECT_EQ(watching.invite_limit, 0);
    EXPECT_EQ(watching.relay_only, 0);
    EXPECT_EQ(watching.admission_kind, static_cast<std::uint8_t>(AdmissionKind::UserApproved));
    EXPECT_TRUE(watching.known) << "trusted in an earlier stream";
    EXPECT_FALSE(waiting.known);
}

TEST_F(Report, ShowsMixedScriptNamesErrorCorrectionAndTheParent) {
    connect(1, 10);
    HelloReceived greeting = hello(1);
    greeting.greeting.name = "Pаypal";  // a Cyrillic a
    handle(std::move(greeting));
    handle(ApproveViewer{key(10)});
    session.viewer_rates[1].fec_enabled = 1;
    session.viewer_rates[1].fec_level = 40;
    // No connection 99 exists; the row takes the parent's key from the assignment.
    session.tree.assignments[1] = Assignment{key(30), 99, now, false};
    const auto rows = session_report(session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].mixed_script_name);
    EXPECT_EQ(rows[0].fec_enabled, 1);
    EXPECT_EQ(rows[0].fec_level, 40);
    EXPECT_TRUE(rows[0].via_parent);
    EXPECT_EQ(rows[0].parent, key(30));
}

}  // namespace
}  // namespace qm::session::streamer::testing
