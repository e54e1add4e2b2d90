// An H.264 clip made by Debian's ffmpeg crosses from the streamer's frame sender to the viewer's intake
// access unit by access unit, over a real QUIC connection on loopback with real signatures: the viewer's
// output is byte-identical to the clip, and every header's key-frame bit equals ffprobe's key flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/harness.hpp"
#include "support/debian_tools.hpp"
#include "support/facility.hpp"
#include "transport/clip/clip_support.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Task;

struct Received {
    std::map<std::uint32_t, Bytes> payloads;
    std::map<std::uint32_t, bool> keys;
    std::size_t rejected{0};
};

Task<bool> stream_clip(std::shared_ptr<MediaLink> link, StreamFrameSigner& signer, const Bytes& clip,
                       const std::vector<testing::AccessUnit>& units) {
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    bool all_sent = true;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto payload = std::span(clip).subspan(units[i].pos, units[i].size);
        auto frame = signer.sign(payload, units[i].key, i * 16'667);
        if (!frame) co_return false;
        auto sent = co_await send_frame_on_stream(link, std::move(*frame), clock->now() + 3s);
        all_sent = all_sent && sent == FrameSendOutcome::Sent;
    }
    co_return all_sent;
}

Task<bool> watch_clip(std::shared_ptr<MediaLink> link, StreamFrameChecker checker, std::size_t expected,
                      Received& received) {
    while (received.payloads.size() < expected) {
        auto event = co_await receive_frame(link);
        if (std::holds_alternative<intake::FramesEnded>(event)) co_return false;
        auto* frame = std::get_if<ReceivedFrame>(&event);
        if (!frame) continue;
        if (checker.check(*frame) != FrameCheck::Accepted) {
            ++received.rejected;
            continue;
        }
        received.payloads[frame->header.frame_seq] = Bytes(frame->payload.bytes.begin(), frame->payload.bytes.end());
        received.keys[frame->header.frame_seq] = frame->header.key_frame();
    }
    co_return true;
}

Task<std::pair<bool, bool>> both(Task<bool> a, Task<bool> b) {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::pair{x, y};
}

TEST(H264Clip, CrossesByteForByteWithItsKeyFrameFlags) {
    QM_REQUIRE_FACILITY("ffmpeg and ffprobe", testing::clip_tools_present(), qm::testing::package("ffmpeg"));
    const testing::ClipDir dir("qm-clip");
    testing::Clip made;
    ASSERT_NO_FATAL_FAILURE(testing::make_clip(dir.path, made));
    const auto& units = made.units;
    const Bytes& clip = made.bytes;
    const auto clip_path = made.file;
    const auto out_path = dir.path / "received.h264";

    auto harness = p2p::testing::make_real_harness();
    auto pair = p2p::testing::connect_pair(*harness);
    ASSERT_TRUE(pair.client && pair.server);
    auto streamer_link = new_media_link(pair.server, pair.server->remote_identity(), true, std::nullopt);
    streamer_link->set_self(streamer_link);
    auto viewer_link = new_media_link(pair.client, pair.client->remote_identity(), true, std::nullopt);

    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5A);
    auto identity = std::make_shared<proto::Ed25519Signer>(seed);
    const proto::StreamId8 tag{{0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5}};
    StreamFrameSigner signer(identity, proto::VideoCodec::H264, tag);
    StreamFrameChecker checker(*proto::parse_public_key(identity->public_key()), tag);

    Received received;
    auto [sent, watched] = p2p::testing::run(
        harness->io(), both(stream_clip(streamer_link, signer, clip, units),
                            watch_clip(viewer_link, checker, units.size(), received)),
        std::chrono::seconds(60));
    EXPECT_TRUE(sent);
    ASSERT_TRUE(watched);
    EXPECT_EQ(received.rejected, 0u);

    {
        std::ofstream out(out_path, std::ios::binary);
        for (const auto& [seq, payload] : received.payloads) {
            out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
        }
    }
    EXPECT_EQ(qm::testing::debian_system("cmp -s '" + clip_path.string() + "' '" + out_path.string() + "'"),
              0);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(received.keys[static_cast<std::uint32_t>(i)], units[i].key) << "access unit " << i;
    }
    EXPECT_EQ(viewer_link->event_counts().get(LinkEvent::frames_received), units.size());
    EXPECT_EQ(streamer_link->event_counts().get(LinkEvent::frame_streams_abandoned), 0u);
}

}  // namespace
}  // namespace qm::transport
