// The frame readers' budget with every reader busy at once: 32 frames of 2 MiB arrive together through the
// link's pipeline (the in-memory QUIC layer with the viewer's transport settings, virtual clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/frames/frame_pipeline.hpp"
#include "transport/frames/frame_test_support.hpp"
#include "transport/link/link_fixture.hpp"
#include "transport/transport_config.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using frame_testing::payload_of;
using frame_testing::signed_frame;
using p2p::Bytes;
using p2p::testing::run;
using p2p::testing::Spawned;

constexpr std::size_t kLargestPayload = 2'097'152;
constexpr std::size_t kLargestFrame = kFrameHeaderBytes + kLargestPayload;  // 2,097,244

class FramePipelineBudget : public testing::LinkPairTest {
  protected:
    // The viewer's own settings: 32 incoming streams at once, each with a window of one largest frame.
    p2p::TransportConfig client_config() override {
        auto config = build_transport_config(viewer_role(QuicTuning{}, false), {});
        EXPECT_TRUE(config.has_value());
        return config ? **config : p2p::TransportConfig{};
    }

    // Opens a stream and writes all of `frame` but its last byte.
    p2p::Task<std::unique_ptr<p2p::SendStream>> send_all_but_last(Bytes frame) {
        auto stream = co_await streamer_->connection()->open_uni();
        if (!stream) co_return nullptr;
        auto written = co_await (*stream)->write_all(std::span(frame).first(frame.size() - 1));
        if (!written) co_return nullptr;
        co_return std::move(*stream);
    }
    static p2p::Task<bool> send_last(p2p::SendStream& stream, std::uint8_t last) {
        const Bytes tail{last};
        auto written = co_await stream.write_all(tail);
        co_return written && stream.finish().has_value();
    }
};

TEST_F(FramePipelineBudget, ThirtyTwoLargestFramesAtOnceReserveFourWholeFramesAndAllArriveIntact) {
    ASSERT_EQ(client_config().max_concurrent_uni_streams, kFrameReaders);
    Spawned<FrameIntakeEvent> first(io(), receive_frame(viewer_.link));  // starts the pipeline
    settle(1ms);
    ASSERT_TRUE(viewer_->frame_pipeline());
    auto pool = viewer_->frame_pipeline()->pool().lock();
    ASSERT_TRUE(pool);

    std::vector<std::unique_ptr<p2p::SendStream>> streams;
    std::vector<std::uint8_t> last_bytes;
    for (std::uint32_t seq = 0; seq < kFrameReaders; ++seq) {
        const Bytes frame = signed_frame(seq, payload_of(kLargestPayload, static_cast<std::uint8_t>(seq)));
        ASSERT_EQ(frame.size(), kLargestFrame);
        last_bytes.push_back(frame.back());
        streams.push_back(run(io(), send_all_but_last(frame)));
        ASSERT_TRUE(streams.back()) << seq;
    }
    settle(10ms);
    // Every reader holds all but one byte of its frame. The first four reads reserved a whole frame each
    // into new, empty buffers; a fifth would have passed 10 MiB, so the other 28 reserved nothing.
    EXPECT_FALSE(first.done());
    EXPECT_EQ(pool->budget(), 4 * kLargestFrame);
    EXPECT_LE(pool->budget(), FramePool::kBudgetLimit);

    for (std::size_t i = 0; i < streams.size(); ++i) ASSERT_TRUE(run(io(), send_last(*streams[i], last_bytes[i])));
    settle(10ms);
    ASSERT_TRUE(first.done());

    const auto key = *proto::parse_public_key(frame_testing::test_signer().public_key());
    const StreamFrameChecker checker(key, frame_testing::kTestTag);
    std::vector<bool> seen(kFrameReaders, false);
    auto check = [&](FrameIntakeEvent event) {
        auto* frame = std::get_if<ReceivedFrame>(&event);
        ASSERT_NE(frame, nullptr);
        const auto seq = frame->header.frame_seq;
        ASSERT_LT(seq, kFrameReaders);
        EXPECT_FALSE(seen[seq]) << "frame " << seq << " twice";
        seen[seq] = true;
        EXPECT_EQ(checker.check(*frame), FrameCheck::Accepted) << seq;
        const Bytes expected = payload_of(kLargestPayload, static_cast<std::uint8_t>(seq));
        EXPECT_TRUE(std::ranges::equal(frame->payload.bytes, expected)) << seq;
    };
    check(std::move(*first.result()));
    for (std::size_t i = 1; i < kFrameReaders; ++i) check(run(io(), receive_frame(viewer_.link)));
    EXPECT_THAT(seen, ::testing::Each(true));

    // Nothing left behind: no reservation, at most six spare buffers, no stream outcome but whole frames.
    EXPECT_EQ(pool->budget(), 0u);
    EXPECT_LE(pool->spare_buffers(), FramePool::kMaxSpareBuffers);
    const auto& counts = viewer_->event_counts();
    EXPECT_EQ(counts.get(LinkEvent::frames_received), kFrameReaders);
    for (auto other : {LinkEvent::frames_reset, LinkEvent::frames_timed_out, LinkEvent::frames_malformed,
                       LinkEvent::frames_version_mismatch}) {
        EXPECT_EQ(counts.get(other), 0u);
    }
    Spawned<FrameIntakeEvent> none(io(), receive_frame(viewer_.link));
    settle(10ms);
    EXPECT_FALSE(none.done());
    none.cancel();
    settle(1ms);
}

}  // namespace
}  // namespace qm::transport
