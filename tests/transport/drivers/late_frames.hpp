#pragma once
// The late-frame run shared by the in-process and the on-the-wire checks: a streamer sends frames too large
// to be acknowledged before their deadline across a slow path, and the viewer takes frames until every
// stream has an outcome on its side (whole, reset or timed out), or nothing comes for 3 s.
#include <asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <tuple>

#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/frames/frame_test_support.hpp"

namespace qm::transport::late_frames {

using namespace std::chrono_literals;

inline constexpr int kFrames = 6;

// Six frames of 200 kB with a deadline 100 ms after each hand-over; how many were sent whole in time.
inline p2p::Task<int> send_late_frames(std::shared_ptr<MediaLink> link) {
    StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                             proto::VideoCodec::H264, frame_testing::kTestTag);
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    int sent = 0;
    for (int i = 0; i < kFrames; ++i) {
        auto frame = signer.sign(frame_testing::payload_of(200'000, static_cast<std::uint8_t>(i)), i == 0, 1000);
        if (!frame) co_return -1;
        if (co_await send_frame_on_stream(link, std::move(*frame), clock->now() + 100ms) == FrameSendOutcome::Sent) {
            ++sent;
        }
    }
    co_return sent;
}

// How many streams had an outcome on the viewer's side when the watch ended.
inline p2p::Task<int> watch_outcomes(std::shared_ptr<MediaLink> link) {
    const auto& counts = link->event_counts();
    auto settled = [&] {
        return counts.get(LinkEvent::frames_received) + counts.get(LinkEvent::frames_reset) +
               counts.get(LinkEvent::frames_timed_out);
    };
    while (settled() < static_cast<std::uint64_t>(kFrames)) {
        using namespace asio::experimental::awaitable_operators;
        // The operator flattens the two results: the intake's alternatives, then the sleep's monostate.
        auto event = co_await (receive_frame(link) || rt::sleep_for(3s));
        if (std::holds_alternative<std::monostate>(event) || std::holds_alternative<intake::FramesEnded>(event)) break;
    }
    co_return static_cast<int>(settled());
}

// Frames sent in time, and streams settled on the viewer's side.
inline p2p::Task<std::tuple<int, int>> send_and_watch(std::shared_ptr<MediaLink> streamer,
                                                      std::shared_ptr<MediaLink> viewer) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (send_late_frames(std::move(streamer)) && watch_outcomes(std::move(viewer)));
}

}  // namespace qm::transport::late_frames
