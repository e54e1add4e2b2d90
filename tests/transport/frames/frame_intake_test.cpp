// The viewer's frame intake over the in-memory QUIC layer on a virtual clock.
#include "transport/frames/frame_intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "p2p/harness.hpp"
#include "transport/datagrams/fec_hooks.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/fec/frame_record.hpp"
#include "transport/frames/frame_pipeline.hpp"
#include "transport/frames/frame_test_support.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using frame_testing::payload_of;
using frame_testing::resigned;
using frame_testing::signed_frame;
using p2p::Bytes;
using p2p::Task;

// Runs the viewer's frame intake end to end: the server end of an in-memory connection sends raw
// streams, and a media link over the client end turns them into events. Tests feed the link
// through streams, strikes or frame records, then take events with receive_frame and compare them
// with the link's counters, so an event and its count are checked together. A receive with nothing
// to report stays pending, which is how the tests show that no further event exists. The tests at
// the end need no connection: they give hand-built bytes to the frame checker and to the
// acceptance of rebuilt frames.
class FrameIntake : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual clock is in place before the pair connects and before the link is made, so
        // both start out on the same time source as the tests.
        harness_ = p2p::testing::make_fake_harness();
        clock_ = harness_->use_virtual_clock();
        pair_ = p2p::testing::connect_pair(*harness_);
        ASSERT_TRUE(pair_.client && pair_.server);
        // The link sits on the client's end, so whatever the server's end sends is what the intake
        // receives.
        link_ = new_media_link(pair_.client, pair_.client->remote_identity(), true, std::nullopt);
    }
    asio::io_context& io() { return harness_->io(); }

    // The results of the write and of finish are dropped, so true means only that a stream was
    // opened. False comes back only when opening failed.
    Task<bool> send_raw(Bytes bytes, bool reset_after = false) {
        auto stream = co_await pair_.server->open_uni();
        if (!stream) co_return false;
        (void)co_await (*stream)->write_all(bytes);
        // The stream object goes away when this coroutine returns, so its ending is chosen here: a
        // reset abandons the frame, a finish marks a regular end of the bytes.
        if (reset_after) {
            (*stream)->reset(1);
        } else {
            (void)(*stream)->finish();
        }
        co_return true;
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // and fails again at its later checks.
    void send(Bytes bytes, bool reset_after = false) {
        ASSERT_TRUE(p2p::testing::run(io(), send_raw(std::move(bytes), reset_after)));
    }
    // Passes no rebuilder of its own, so complete records go to the link's. Use it only when an
    // event is due; to show that none comes, spawn the receive and settle instead.
    FrameIntakeEvent next() { return p2p::testing::run(io(), receive_frame(link_)); }
    std::uint64_t count(LinkEvent which) const { return link_->event_counts().get(which); }

    // Declared first and therefore destroyed last: the link, the pair and the clock are released
    // before the harness whose io context they run on.
    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<rt::VirtualClock> clock_;
    p2p::testing::Pair pair_;
    std::shared_ptr<MediaLink> link_;
};

TEST_F(FrameIntake, CountsFailedStreamsAndHandsOnWholeFramesAndBrokenOnes) {
    const Bytes good = signed_frame(3, payload_of(5000));
    Bytes spoilt_version = good, spoilt_codec = good, extra = good;
    // Byte 0 holds the version and byte 1 the codec. The spoilt copies are not signed again,
    // because the intake reports decoding errors and leaves signatures to the checker.
    spoilt_version[0] = 3;
    spoilt_codec[1] = 0;
    extra.push_back(1);
    // The whole frame is 5,092 bytes, a 92-byte header and 5,000 of payload, so the reset falls
    // inside the payload.
    for (int i = 0; i < 3; ++i) send(Bytes(good.begin(), good.begin() + 2000), /*reset_after=*/true);
    send(spoilt_version);
    send(spoilt_codec);
    send(extra);
    send(good);
    // Events come in the order their reads finish; the resets give none.
    std::multiset<std::optional<proto::ErrorKind>> errors;
    // Seven streams were sent and the three resets give no event, which leaves four.
    for (int i = 0; i < 4; ++i) {
        auto event = next();
        ASSERT_TRUE(std::holds_alternative<ReceivedFrame>(event)) << event.index();
        const auto& frame = std::get<ReceivedFrame>(event);
        errors.insert(frame.format_error);
        if (!frame.format_error) {
            EXPECT_EQ(frame.header.frame_seq, 3u);
        }
    }
    // The empty entry stands for the good frame. A multiset compares the outcomes without fixing
    // their order, yet still notices one that is missing or doubled.
    const std::multiset<std::optional<proto::ErrorKind>> expected = {
        std::nullopt, proto::ErrorKind::BadFrameHeader, proto::ErrorKind::UnknownCodec,
        proto::ErrorKind::TrailingBytes};
    EXPECT_EQ(errors, expected);
    // A fifth receive has to stay pending; had a reset produced an event, it would complete here.
    p2p::testing::Spawned<FrameIntakeEvent> rest(io(), receive_frame(link_));
    p2p::testing::settle(io(), 10ms);
    EXPECT_FALSE(rest.done());
    EXPECT_EQ(count(LinkEvent::frames_reset), 3u);
    // A wrong version has its own counter. The two malformed streams are the unknown codec and the
    // trailing byte.
    EXPECT_EQ(count(LinkEvent::frames_version_mismatch), 1u);
    EXPECT_EQ(count(LinkEvent::frames_malformed), 2u);
    EXPECT_EQ(count(LinkEvent::frames_received), 1u);
}

TEST_F(FrameIntake, AFloodOfBrokenStreamsNeitherStopsNorBlocksTheIntake) {
    // The watch's side: every broken stream comes back as what it held, and the whole frame after them.
    struct Seen {
        int broken{0};
        int whole{0};
        int other{0};
    };
    // The link is a parameter, not a capture, so the coroutine's own frame keeps it alive across
    // the waits.
    auto watch = [](std::shared_ptr<MediaLink> link) -> Task<Seen> {
        Seen seen;
        // 300 broken streams and one whole frame make 301. Each event raises exactly one of the
        // three counts, so the loop ends after 301 events even when some are of the wrong kind.
        while (seen.broken + seen.whole + seen.other < 301) {
            auto event = co_await receive_frame(link);
            const auto* frame = std::get_if<ReceivedFrame>(&event);
            if (!frame) {
                ++seen.other;
            } else if (frame->format_error == proto::ErrorKind::Truncated && frame->header_bytes.size() == 40) {
                ++seen.broken;
            } else if (!frame->format_error && frame->header.frame_seq == 9) {
                ++seen.whole;
            } else {
                ++seen.other;
            }
        }
        co_return seen;
    };
    p2p::testing::Spawned<Seen> watching(io(), watch(link_));
    // Forty bytes end inside the 92-byte header, so the error is Truncated whatever they contain.
    // The fill value wraps at 256: stream 256 is filled with 0 again, like stream 0.
    for (int i = 0; i < 300; ++i) send(Bytes(40, static_cast<std::uint8_t>(i)));
    send(signed_frame(9, payload_of(100)));
    p2p::testing::settle(io(), 50ms);
    ASSERT_TRUE(watching.done());
    EXPECT_EQ(watching.result()->broken, 300);
    EXPECT_EQ(watching.result()->whole, 1);
    EXPECT_EQ(watching.result()->other, 0);
    ASSERT_TRUE(link_->frame_pipeline());
    // The pipeline gives out its pool as a weak pointer; the lock keeps the pool alive for the
    // checks below.
    auto pool = link_->frame_pipeline()->pool().lock();
    ASSERT_TRUE(pool);
    EXPECT_GE(pool->spare_buffers(), 1u) << "the broken frames gave their buffers back";
    p2p::testing::Spawned<FrameIntakeEvent> rest(io(), receive_frame(link_));
    p2p::testing::settle(io(), 10ms);
    EXPECT_FALSE(rest.done());
    EXPECT_EQ(count(LinkEvent::frames_malformed), 300u);
    // Broken streams must give back their reservations as well as their buffers, or a flood would
    // use up the budget that later frames need.
    EXPECT_EQ(pool->budget(), 0u);
    EXPECT_LE(pool->spare_buffers(), FramePool::kMaxSpareBuffers);
}

TEST_F(FrameIntake, StrikesWakeTheIntakeAndComeBackSummed) {
    p2p::testing::Spawned<FrameIntakeEvent> waiting(io(), receive_frame(link_));
    p2p::testing::settle(io(), 10ms);
    ASSERT_FALSE(waiting.done());
    // The receive is already waiting, so this shows that a strike alone wakes it, with no stream
    // or record arriving.
    record_link_strikes(*link_, 1, clock_->now());
    p2p::testing::settle(io(), 10ms);
    ASSERT_TRUE(waiting.done());
    EXPECT_THAT(std::get_if<intake::Strikes>(&*waiting.result()), ::testing::Pointee(intake::Strikes{1}));

    // Eleven strikes within ten seconds: reported, not judged, once the intake has run.
    for (int i = 0; i < 11; ++i) record_link_strikes(*link_, 1, clock_->now());
    {
        auto event = next();
        EXPECT_THAT(std::get_if<intake::Strikes>(&event), ::testing::Pointee(intake::Strikes{11}));
    }
    EXPECT_FALSE(pair_.client->error());
}

TEST_F(FrameIntake, LostFrameNoticesPassUncountedAndUnstruck) {
    // An item without a record has nothing to rebuild and comes out as Evicted under its number,
    // 7. It adds no loss and no strike, unlike the failed rebuilds in the test of complete
    // records.
    ASSERT_TRUE(link_->frame_records_sender().try_send(FrameRecordItem{7, 1, nullptr}));
    auto event = next();
    EXPECT_THAT(std::get_if<intake::FrameLost>(&event), ::testing::Pointee(intake::FrameLost{7, FrameLostReason::Evicted}));
    EXPECT_EQ(link_->counters().get(LinkCounter::frames_lost), 0u);
    EXPECT_EQ(link_->strikes().total(), 0u);
}

// Rebuilds nothing: answers `reason` and counts its calls.
struct RefusingRebuilder final : FecFrameRebuilder {
    explicit RefusingRebuilder(FrameLostReason why) : reason(why) {}
    // Leaves the item's record untouched. The call count lets a test tell which of two rebuilders
    // was asked.
    std::expected<ReceivedFrame, FrameLostReason> rebuild(MediaLink&, FrameRecordItem&) override {
        ++calls;
        return std::unexpected(reason);
    }
    FrameLostReason reason;
    int calls{0};
};

// Hooks that only name the link's own rebuilder.
struct RebuilderOnlyHooks final : FecDatagramHooks {
    explicit RebuilderOnlyHooks(FecFrameRebuilder& r) : rebuilder(r) {}
    std::uint32_t take_shard(MediaLink&, const proto::VideoShard&, p2p::Bytes&&, rt::Instant) override { return 0; }
    void take_repair_request(MediaLink&, p2p::Bytes&&, rt::Instant) override {}
    bool has_open_frames(MediaLink&) override { return false; }
    CheckOutcome check_frames(MediaLink&, rt::Instant) override { return {}; }
    // The only hook with something to offer. It points at a rebuilder the hooks do not own, so the
    // rebuilder must exist for as long as it may be asked.
    FecFrameRebuilder* frame_rebuilder() noexcept override { return &rebuilder; }
    FecFrameRebuilder& rebuilder;
};

TEST_F(FrameIntake, CompleteRecordsGoToTheCallersRebuilderElseTheLinksAndEachFailureStrikesOnce) {
    auto record = [](std::uint32_t n) { return FrameRecordItem{n, 0, std::make_shared<fec::FrameRecord>()}; };
    auto lost = [](const FrameIntakeEvent& event) { return std::get_if<intake::FrameLost>(&event); };

    // Neither the caller nor the link has a rebuilder yet, so even a complete record is lost, as
    // NotRebuilt.
    ASSERT_TRUE(link_->frame_records_sender().try_send(record(8)));
    auto event = next();
    EXPECT_THAT(lost(event), ::testing::Pointee(intake::FrameLost{8, FrameLostReason::NotRebuilt}));
    EXPECT_EQ(link_->counters().get(LinkCounter::frames_lost), 1u);
    EXPECT_EQ(link_->strikes().total(), 1u);
    // The event is stored before get_if takes its address, since the pointer has to refer to
    // something that outlives the call.
    EXPECT_THAT(std::get_if<intake::Strikes>(&(event = next())), ::testing::Pointee(intake::Strikes{1}));

    RefusingRebuilder links(FrameLostReason::RepairFailed);
    RefusingRebuilder callers(FrameLostReason::NotValid);
    link_->set_fec_hooks(std::make_shared<RebuilderOnlyHooks>(links));
    ASSERT_TRUE(link_->frame_records_sender().try_send(record(9)));
    // Both rebuilders exist now. The reason NotValid shows that the caller's was asked, as the
    // link's would have answered RepairFailed.
    event = p2p::testing::run(io(), receive_frame(link_, &callers));
    EXPECT_THAT(lost(event), ::testing::Pointee(intake::FrameLost{9, FrameLostReason::NotValid}));
    ASSERT_TRUE(link_->frame_records_sender().try_send(record(10)));
    // The strike for frame 9 is still pending and is reported ahead of record 10, although that
    // record is already queued.
    EXPECT_THAT(std::get_if<intake::Strikes>(&(event = next())), ::testing::Pointee(intake::Strikes{1}));
    event = next();
    EXPECT_THAT(lost(event), ::testing::Pointee(intake::FrameLost{10, FrameLostReason::RepairFailed}));
    EXPECT_EQ(callers.calls, 1);
    EXPECT_EQ(links.calls, 1);
    EXPECT_EQ(link_->counters().get(LinkCounter::frames_lost), 3u);
    // The total holds strikes not yet reported. Three failures gave three strikes, and two were
    // taken as events, which leaves the one for frame 10. The loss counter is not drained and
    // stays at 3.
    EXPECT_EQ(link_->strikes().total(), 1u);
}

// Rebuilds every record into the signed frame of its number.
struct WholeRebuilder final : FecFrameRebuilder {
    std::expected<ReceivedFrame, FrameLostReason> rebuild(MediaLink&, FrameRecordItem& item) override {
        // After this the item no longer leads to the record, so anything needed from its blocks
        // must be read before the rebuild.
        item.record.reset();  // as the link's rebuilder does: the record is used up
        auto owner = std::make_shared<const Bytes>(signed_frame(item.frame_number, payload_of(40)));
        // The shared owner goes along with the view of its bytes, because the accepted frame's
        // views need those bytes to stay alive.
        return accept_rebuilt_frame(owner, *owner, item.frame_number, rt::Instant{});
    }
};

TEST_F(FrameIntake, EveryFrameSaysWhetherItCameAsShardsAndWhetherParityRestoredIt) {
    send(signed_frame(4, payload_of(40)));
    auto on_stream = std::get<ReceivedFrame>(next());
    EXPECT_EQ(on_stream.datagram_flag, 0);
    EXPECT_EQ(on_stream.parity_used, kParityNone);

    // A record of two blocks: every data shard came, or the second block lacked some.
    WholeRebuilder rebuilder;
    for (const bool lacking : {false, true}) {
        auto record = std::make_shared<fec::FrameRecord>();
        record->block_count = 2;
        record->blocks[1].needs_decode = lacking;
        record->blocks[2].needs_decode = true;  // beyond the record's blocks: not looked at
        // Both passes use number 5, and both must give a frame: the intake does not drop a
        // repeated number.
        ASSERT_TRUE(link_->frame_records_sender().try_send(FrameRecordItem{5, 0, record}));
        auto event = p2p::testing::run(io(), receive_frame(link_, &rebuilder));
        ASSERT_TRUE(std::holds_alternative<ReceivedFrame>(event)) << event.index();
        const auto& rebuilt = std::get<ReceivedFrame>(event);
        EXPECT_EQ(rebuilt.header.frame_seq, 5u);
        EXPECT_EQ(rebuilt.datagram_flag, 1);
        // Blocks 0 and 1 count. In the first pass only block 2 is flagged, so a result of 0 proves
        // that the scan stops at the block count; in the second, block 1 alone is enough for 1.
        EXPECT_EQ(rebuilt.parity_used, lacking ? 1 : 0);
    }
}

TEST_F(FrameIntake, AWaitOfTheIntakeReportsStrikesWithoutJudgingThem) {
    FrameIntakeWait wait(link_, io().get_executor());
    ASSERT_TRUE(wait.holds_receiving_ends());
    for (int i = 0; i < 11; ++i) record_link_strikes(*link_, 1, clock_->now());
    p2p::testing::settle(io(), 10ms);
    // Polling does not wait: the strikes must already be there, and an empty optional would mean
    // there were none.
    auto event = wait.poll_strikes();
    ASSERT_TRUE(event.has_value());
    EXPECT_THAT(std::get_if<intake::Strikes>(&*event), ::testing::Pointee(intake::Strikes{11}));
    EXPECT_FALSE(pair_.client->error()) << "closing for strikes is the watch's call";
}

TEST_F(FrameIntake, PipelineStartsOnceAndItsEndIsReportedOnEveryCall) {
    send(signed_frame(1, payload_of(10)));
    ASSERT_TRUE(std::holds_alternative<ReceivedFrame>(next()));
    auto pipeline = link_->frame_pipeline();
    ASSERT_TRUE(pipeline);
    // 32 readers and the one acceptor that takes streams while the readers are busy.
    EXPECT_EQ(pipeline->task_count(), 33u);
    pair_.server->close(42);
    // The end is asked for twice because it must not be used up by the first call; both carry the
    // peer's code, 42.
    for (int i = 0; i < 2; ++i) {
        auto event = next();
        ASSERT_TRUE(std::holds_alternative<intake::FramesEnded>(event));
        EXPECT_EQ(std::get<intake::FramesEnded>(event).reason.kind, CloseKind::ClosedByPeer);
        EXPECT_EQ(std::get<intake::FramesEnded>(event).reason.peer_code, 42u);
    }
    // Receiving after the end must not replace the finished pipeline with a new one.
    EXPECT_EQ(link_->frame_pipeline(), pipeline);
}

TEST_F(FrameIntake, TheWatchDropsFramesOfOtherStreamsAndForgedFrames) {
    send(signed_frame(1, payload_of(500)));
    auto frame = std::get<ReceivedFrame>(next());
    const auto key = *proto::parse_public_key(frame_testing::test_signer().public_key());
    // The frame stays the same through all three checks; only the key or the tag that the checker
    // expects changes.
    EXPECT_EQ(StreamFrameChecker(key, frame_testing::kTestTag).check(frame), FrameCheck::Accepted);
    EXPECT_EQ(StreamFrameChecker(key, proto::StreamId8{}).check(frame), FrameCheck::OtherStream);
    std::array<std::uint8_t, 32> other_seed{};
    other_seed.fill(3);
    proto::Ed25519Signer other(other_seed);
    EXPECT_EQ(StreamFrameChecker(*proto::parse_public_key(other.public_key()), frame_testing::kTestTag).check(frame),
              FrameCheck::BadSignature);
}

// A stream that broke the frame format as the intake hands it on: the bytes read and the decoding error.
ReceivedFrame broken_frame(Bytes bytes, proto::ErrorKind error) {
    // The bytes move into their shared owner before any span is taken, so both views point at
    // storage the frame keeps alive. For 400 bytes the header view gets 92 and the payload 308;
    // for 23, the header gets all and the payload is empty.
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    const std::span<const std::uint8_t> all(*owner);
    const std::size_t header = std::min(all.size(), kFrameHeaderBytes);
    // The decoded header is left at its defaults, so a verdict on this frame has to come from the
    // raw bytes.
    ReceivedFrame frame{FrameView{owner, all.first(header)}, FrameView{owner, all.subspan(header)}, FrameHeader{}};
    frame.format_error = error;
    return frame;
}

// A broken frame is judged by its length, its stream tag, its signature over what was read, and then by its
// decoding error: version (kind 4) 1, a signature error (kind 16) 0, any other 2.
TEST(FrameVerdictTable, ABrokenFrameCountsByItsSignatureAndThenByHowItBroke) {
    using proto::ErrorKind;
    const Bytes good = signed_frame(6, payload_of(700));
    const Bytes header_only(good.begin(), good.begin() + 92);
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b.at(at) = value;
        return b;
    };
    auto cut = [](const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + static_cast<long>(size)); };
    const FrameVerdict other{FrameCheck::OtherStream};
    const FrameVerdict forged{FrameCheck::BadSignature};
    // An anomaly and a forgery share the check result BadSignature; only the anomaly carries a
    // kind, and that is what tells them apart in the comparison.
    auto anomaly = [](std::uint8_t kind) { return FrameVerdict{FrameCheck::BadSignature, kind}; };
    struct Row {
        const char* name;
        Bytes bytes;
        ErrorKind error;
        FrameVerdict verdict;
    };
    // The stream tag fills bytes 16 to 23. A cut at 23 bytes leaves it incomplete, so no other
    // stream can be recognised, while 91 bytes hold it whole. Anything under 92 bytes of this
    // stream counts as kind 2 without a valid signature.
    const Row rows[] = {
        {"91 bytes", cut(good, 91), ErrorKind::Truncated, anomaly(2)},
        {"23 bytes, short of the stream tag", cut(good, 23), ErrorKind::Truncated, anomaly(2)},
        {"no bytes", {}, ErrorKind::Truncated, anomaly(2)},
        {"91 bytes of another stream", with(cut(good, 91), 16, 0xEE), ErrorKind::Truncated, other},
        {"version 3, signed", resigned(with(header_only, 0, 3)), ErrorKind::BadFrameHeader, anomaly(1)},
        {"version 3, signed, a signature error", resigned(with(header_only, 0, 3)), ErrorKind::BadSignature,
         anomaly(0)},
        {"codec 0, signed", resigned(with(header_only, 1, 0)), ErrorKind::UnknownCodec, anomaly(2)},
        {"flags 8, signed", resigned(with(header_only, 2, 8)), ErrorKind::InvalidValue, anomaly(2)},
        {"a byte after the frame (the reader hands on the frame)", good, ErrorKind::TrailingBytes, anomaly(2)},
        {"cut in the payload, signed as cut", resigned(cut(good, 400)), ErrorKind::LengthOutOfRange, anomaly(2)},
        {"version 3, unsigned", with(header_only, 0, 3), ErrorKind::BadFrameHeader, forged},
        {"cut in the payload", cut(good, 400), ErrorKind::LengthOutOfRange, forged},
        {"version 3 of another stream, signed", resigned(with(with(header_only, 0, 3), 23, 0xEE)),
         ErrorKind::BadFrameHeader, other},
    };
    const auto key = *proto::parse_public_key(frame_testing::test_signer().public_key());
    const StreamFrameChecker checker(key, frame_testing::kTestTag);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cut to 400 bytes shows the signature's part: the original covers all 792 bytes and
        // fails, giving a plain forgery, while signing the 400 bytes again makes it hold and gives
        // kind 2.
        EXPECT_EQ(checker.judge(broken_frame(row.bytes, row.error)), row.verdict);
    }
}

// Turns acceptance into an empty optional, so a frame that was wrongly accepted fails the
// comparison with the expected reason.
std::optional<FrameLostReason> accepted_rebuilt_frame_error(const std::shared_ptr<Bytes>& owner,
                                                            std::span<const std::uint8_t> bytes, std::uint32_t number) {
    auto result = accept_rebuilt_frame(owner, bytes, number, rt::Instant{});
    if (result) return std::nullopt;
    return result.error();
}

TEST(RebuiltFrame, MustBeAWholeFrameOfItsOwnNumber) {
    const Bytes one = signed_frame(5, payload_of(1));
    ASSERT_EQ(one.size(), 93u);
    auto owner = std::make_shared<Bytes>(one);
    // A time other than zero, so that the two time checks below would notice a field left at its
    // default.
    const auto at = rt::Instant(std::chrono::seconds(7));
    auto accepted = accept_rebuilt_frame(owner, *owner, 5, at);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->accepted_at, at);
    EXPECT_EQ(accepted->received_at, at);
    EXPECT_EQ(accepted->payload.size(), 1u);
    EXPECT_EQ(accepted->datagram_flag, 1);
    // The first 92 bytes are the whole header without the single payload byte it announces.
    EXPECT_EQ(accepted_rebuilt_frame_error(owner, std::span(*owner).first(92), 5), FrameLostReason::NotValid);
    // The bytes are a valid frame 5, so only the number asked for is wrong, once too high and once
    // too low.
    EXPECT_EQ(accepted_rebuilt_frame_error(owner, *owner, 6), FrameLostReason::NotValid);
    EXPECT_EQ(accepted_rebuilt_frame_error(owner, *owner, 4), FrameLostReason::NotValid);
}

}  // namespace
}  // namespace qm::transport
