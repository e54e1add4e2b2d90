/*
 * Tests how the repair responder answers a viewer's request for more shards of a sent frame. A
 * test records a plan in the history, passes a request to answer(), then reads which shard indices
 * reached the fake connection and how the counters moved. The tests on the fixture start with a
 * traffic budget too large to matter, while the budget tests build their own responder and choose
 * its traffic themselves.
 */
#include "transport/fec/repair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "transport/fec/fec_fixtures.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;

// Times are passed in as offsets from this value and no clock is read, so the 700 ms and
// five-second limits can be hit exactly.
const Instant t0 = Instant{} + 1h;

// A plan of one block whose slot bytes say which shard they are: byte 9 (the header's index) = index.
FecBlockPlan marked_plan(std::uint32_t frame_id, std::uint8_t k, std::uint8_t m, std::uint16_t shard_len = 10) {
    FecBlockPlan plan;
    plan.frame_id = frame_id;
    // The frame fills its k data shards exactly, so the last shard is as long as the others and no
    // slot needs padding.
    plan.frame_len = std::uint32_t{k} * shard_len;
    plan.shard_len = shard_len;
    plan.last_len = shard_len;
    plan.block_count = 1;
    plan.blocks[0] = PlanBlock{0, 0, k, m};
    // A slot is a 16-byte header plus the shard, 26 bytes by default. With k = 10 and m = 4 there
    // are 14 slots: data at 0 to 9, parity at 10 to 13.
    std::vector<std::uint8_t> bytes((std::size_t{k} + m) * plan.slot_size());
    for (std::size_t x = 0; x < std::size_t{k} + m; ++x) bytes[x * plan.slot_size() + 9] = static_cast<std::uint8_t>(x);
    plan.datagrams = SharedBuffer::from_vector(std::move(bytes));
    return plan;
}

// Notes the index of each datagram and shrinks its free space, so a test can read the order of
// sending and also make the space run out.
class Connection final : public RepairConnection {
  public:
    std::size_t free_send_space() const override { return space; }
    bool send_datagram(SharedBuffer datagram) override {
        sent.push_back(datagram.bytes()[9]);
        // Clamped because a datagram larger than the space left is accepted too, and the unsigned
        // value would wrap to a huge one.
        space -= std::min(space, datagram.size());
        return true;
    }
    std::size_t space = 1'048'576;
    std::vector<std::uint8_t> sent;  // indices
};

class Gate final : public AdmitGate {
  public:
    bool admit(Instant) override { return open; }
    bool report_due(Instant) override { return due; }
    bool open = true;
    bool due = false;
};

// The gates and counters are declared before the responder because its initialiser takes them. It
// goes on consulting them, which is why a gate flipped between two requests takes effect.
class Responder : public ::testing::Test {
  protected:
    void SetUp() override { responder.note_shards_sent(t0, 10'000'000); }  // a generous budget
    void ask(std::uint32_t frame_id, std::uint8_t block, std::uint8_t received, Instant now = t0,
             FecStreamTag stream = FecStreamTag::On) {
        const RepairRequest request = encode_repair_request(frame_id, block, received);
        responder.answer(request, now, stream, history, connection);
    }

    Gate request_gate;
    Gate repair_gate;
    FecRepairCounters counters;
    RepairResponder responder{t0, request_gate, repair_gate, counters};
    SentFrameHistory history{t0};
    Connection connection;
};

// A request is answered with k - received + 1 shards, one more than the block still lacks.
TEST_F(Responder, SendsUnsentParityFirstThenDataAgain) {
    auto plan = marked_plan(1, 10, 4);
    history.record(plan, 0, t0);
    // record() fills in sent_parity from the loss; overwriting it fixes where unsent parity
    // begins. With two sent, 10 and 11 are out and 12 is next.
    history.find(1)->sent_parity[0] = 2;
    ask(1, 0, 9);  // received k - 1: wants 2
    EXPECT_EQ(connection.sent, (std::vector<std::uint8_t>{12, 13}));

    history.record(marked_plan(2, 3, 1), 0, t0);
    history.find(2)->sent_parity[0] = 1;
    connection.sent.clear();
    // The only parity shard, index 3, went out with the frame, and one answer does not repeat a
    // data shard, so it ends at three.
    ask(2, 0, 0);  // wants 4: no parity left, data limited to k
    EXPECT_EQ(connection.sent, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(counters.repair_requests.load(), 2u);
    EXPECT_EQ(counters.repair_bytes.load(), 5u * 26);
}

TEST_F(Responder, RepeatedAnswersMoveOnToShardsNotSentYet) {
    history.record(marked_plan(1, 10, 4), 0, t0);
    history.find(1)->sent_parity[0] = 2;
    std::vector<std::vector<std::uint8_t>> answers;
    for (int i = 0; i < 3; ++i) {
        connection.sent.clear();
        ask(1, 0, 9);  // wants 2 each time
        answers.push_back(connection.sent);
    }
    // The two parity shards not sent yet, then the data shards from the first on.
    EXPECT_EQ(answers, (std::vector<std::vector<std::uint8_t>>{{12, 13}, {0, 1}, {2, 3}}));
}

TEST_F(Responder, AnswersABlockThreeTimesAtMost) {
    history.record(marked_plan(1, 10, 7), 0, t0);
    for (int i = 0; i < 3; ++i) ask(1, 0, 5);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 0u);
    // The fourth request sends the block over its limit and counts both as an unexpected datagram
    // and as an anomaly.
    ask(1, 0, 5);
    EXPECT_EQ(counters.unexpected_datagrams.load(), 1u);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 1u);
}

// The first four cases break the request format whatever the frame is. The last two are well
// formed and fail only against the recorded plan, which has one block with k = 10.
TEST_F(Responder, RefusesRequestsThatMakeNoSense) {
    history.record(marked_plan(1, 10, 7), 0, t0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
    };
    const RepairRequest ok = encode_repair_request(1, 0, 3);
    std::vector<std::uint8_t> longer(ok.begin(), ok.end());
    longer.push_back(0);
    const Case cases[] = {
        {"8 bytes", longer},
        {"6 bytes", {ok.begin(), ok.end() - 1}},
        {"block 4", {6, 0, 0, 0, 1, 4, 3}},
        {"count 218", {6, 0, 0, 0, 1, 0, 218}},
        {"block beyond the frame", {6, 0, 0, 0, 1, 1, 3}},
        {"count not below k", {6, 0, 0, 0, 1, 0, 10}},
    };
    for (const Case& c : cases) {
        const auto before = counters.unexpected_anomalies.load();
        responder.answer(c.datagram, t0, FecStreamTag::On, history, connection);
        EXPECT_EQ(counters.unexpected_anomalies.load(), before + 1) << c.what;
    }
    EXPECT_TRUE(connection.sent.empty());
}

// The stream setting is checked first, then the request gate, then the repair gate. A closed
// request gate turns a request into an anomaly only when its report is due; otherwise the request
// is just ignored.
TEST_F(Responder, StreamSettingAndGatesComeFirst) {
    history.record(marked_plan(1, 10, 7), 0, t0);
    ask(1, 0, 3, t0, FecStreamTag::Unset);
    EXPECT_EQ(counters.ignored_datagrams.load(), 1u);
    ask(1, 0, 3, t0, FecStreamTag::Off);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 1u);
    request_gate.open = false;
    ask(1, 0, 3);
    EXPECT_EQ(counters.ignored_datagrams.load(), 2u);
    request_gate.due = true;
    ask(1, 0, 3);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 2u);
    request_gate.open = true;
    repair_gate.open = false;
    repair_gate.due = true;  // asked, but leads to nothing
    ask(1, 0, 3);
    EXPECT_EQ(counters.ignored_datagrams.load(), 3u);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 2u);
    EXPECT_TRUE(connection.sent.empty());
}

// Frame 8 is newer than anything recorded, which is tolerated early on and an anomaly later. Frame
// 7 is not above the newest recorded id, so asking for it counts as late, not as wrong.
TEST_F(Responder, UnknownFramesAreUnexpectedOnlyAfterFiveSeconds) {
    history.record(marked_plan(7, 10, 7), 0, t0);
    ask(8, 0, 3, t0 + 4s);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 0u);
    EXPECT_EQ(counters.ignored_datagrams.load(), 1u);
    ask(8, 0, 3, t0 + 6s);
    EXPECT_EQ(counters.unexpected_anomalies.load(), 1u);
    ask(7, 0, 3, t0 + 6s);  // purged after 700 ms: only ignored
    EXPECT_EQ(counters.ignored_datagrams.load(), 2u);
}

TEST(ResponderBudget, OneAnswerPerFiveSecondsMayGoOverAQuietLinksBudget) {
    Gate gate;
    FecRepairCounters counters;
    RepairResponder responder(t0, gate, gate, counters);
    SentFrameHistory history(t0);
    Connection connection;
    history.record(marked_plan(1, 10, 7), 0, t0);
    history.record(marked_plan(2, 10, 7), 0, t0);
    const auto ask = [&](std::uint32_t id, Instant now) {
        responder.answer(encode_repair_request(id, 0, 5), now, FecStreamTag::On, history, connection);
    };
    ask(1, t0);
    // Five of ten received makes six wanted: parity 12 to 16, since two went out at loss 0, then
    // data shard 0.
    EXPECT_EQ(connection.sent.size(), 6u);
    ask(2, t0 + 100ms);
    EXPECT_EQ(counters.repair_refusals.load(), 1u);
    EXPECT_EQ(connection.sent.size(), 6u);
    // Five seconds after the last one, another answer may go over.
    history.record(marked_plan(3, 10, 7), 0, t0 + 4900ms);
    // Frame 3 was recorded just 100 ms ago because one recorded at t0 would be past its 700 ms
    // lifetime. The refusal at 100 ms did not restart the five seconds.
    ask(3, t0 + 5s);
    EXPECT_EQ(connection.sent.size(), 12u);
    EXPECT_EQ(counters.repair_refusals.load(), 1u);
}

TEST(ResponderBudget, RepairsStayWithinAQuarterOfTheShardTraffic) {
    Gate gate;
    FecRepairCounters counters;
    RepairResponder responder(t0, gate, gate, counters);
    SentFrameHistory history(t0);
    Connection connection;
    for (std::uint32_t id = 1; id <= 3; ++id) history.record(marked_plan(id, 10, 7), 0, t0);
    const auto ask = [&](std::uint32_t id, Instant now) {
        responder.answer(encode_repair_request(id, 0, 5), now, FecStreamTag::On, history, connection);
    };
    // 624 bytes of traffic allow 156 bytes of repair, which the first answer uses up. As it stays
    // within the budget, the five-second exception is still there for the second; the third finds
    // both spent.
    responder.note_shards_sent(t0, 4 * 6 * 26);  // a quarter of it is one answer of six shards
    ask(1, t0);
    EXPECT_EQ(connection.sent.size(), 6u);  // within the budget
    ask(2, t0 + 100ms);
    EXPECT_EQ(connection.sent.size(), 12u);  // over it: the one answer of five seconds
    ask(3, t0 + 200ms);
    EXPECT_EQ(connection.sent.size(), 12u);
    EXPECT_EQ(counters.repair_refusals.load(), 1u);
    EXPECT_EQ(counters.repair_bytes.load(), 12u * 26);
}

TEST_F(Responder, StopsWhereTheSendSpaceEnds) {
    history.record(marked_plan(1, 10, 7), 0, t0);
    // 84 bytes take two datagrams of 26 and leave 32. A third would fit in that, yet the answer
    // stops there.
    connection.space = 32 + 26 * 2;
    ask(1, 0, 5);
    EXPECT_EQ(connection.sent.size(), 2u);
    // Only parity that was really sent is counted, not the six shards wanted, so a later answer
    // can go on at index 14.
    EXPECT_EQ(history.find(1)->parity_repaired[0], 2);
}

}  // namespace
}  // namespace qm::transport::fec
