// A frame's hand-over to the streamer to its verified receipt at a viewer, over real QUIC on the loopback of
// a network namespace of the bench's own, at the frame sizes of a 720p60 and a 1080p60 stream, beside the
// transport's own frame delivery for the same sizes in the same run:
//   Handover   the streamer task, live, and one viewer around the real viewer session (the session suites'
//              watch driver, which checks every frame's signature); each frame is handed to the streamer as
//              its forwarder hands an encoded frame over (signed once, offered to the viewer's sender) and
//              timed to the watch's acceptance of it
//   Transport  a second connection between the same endpoints, taken from the accept queue before the
//              streamer task runs: the same frames, signed beforehand, sent with send_frame_on_stream and
//              timed to receive_frame's return
//   Signed     the same connection and calls, but each frame signed at its hand-over (StreamFrameSigner)
//              and timed to the viewer's check of its signature (StreamFrameChecker): what the streamer's
//              path costs beyond the signature and the check is Handover's p50 less Signed's
// One frame every 16.7 ms, a key frame (four times the size) first in every round of 60; the three take
// turns round by round, so that a change of the machine's load moves them alike. Every frame carries its
// index, so that a receipt is matched to its hand-over whatever the streamer's numbering.
// Counters: p50_us and p99_us of each, frames that never arrived, the ratio of Handover's p50 to
// Transport's, and sign_check_us (Signed's p50 less Transport's: the signature and its check).
// Goal: Handover's p50 at most 1.2 times Transport's.
// Runs as root: dials refuse loopback addresses, so a namespace of its own gives its loopback 11.0.0.1.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "media/encoder/encoded_frame.hpp"
#include "node/streamer/mod.hpp"
#include "proto/invite.hpp"
#include "rt/timer.hpp"
#include "session/streamer/e2e_watch_driver.hpp"
#include "support/io_tasks.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
using bench::percentile;
using bench::run_task;
namespace ss = session::streamer;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStreamerSeed = 41;
constexpr std::uint8_t kBareSeed = 60;
constexpr std::uint8_t kViewerSeed = 61;
constexpr int kRounds = 7;  // 1 under QM_BENCH_SMOKE, where only the program's health is checked
constexpr int kRoundFrames = 60;
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);
constexpr std::size_t kKeyFrameFactor = 4;

std::array<std::uint8_t, 32> seed_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return bytes;
}

bool enter_bench_network() {
    static const bool ready = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return std::system("ip link set lo up && ip addr add 11.0.0.1/32 dev lo") == 0;
    }();
    return ready;
}

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        io.run_one_for(5ms);
    }
    return true;
}

// The payload of frame `index`: its index in the first four bytes, the rest filler.
std::vector<std::uint8_t> payload_of(std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x5a);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    return bytes;
}
std::uint32_t index_of(std::span<const std::uint8_t> payload) {
    std::uint32_t index = 0;
    for (int i = 0; i < 4 && static_cast<std::size_t>(i) < payload.size(); ++i)
        index |= static_cast<std::uint32_t>(payload[static_cast<std::size_t>(i)]) << (8 * i);
    return index;
}

// Hand-over and receipt instants by frame index.
struct Timings {
    std::vector<std::optional<Clock::time_point>> handed, received;
    explicit Timings(std::size_t n) : handed(n), received(n) {}
    void received_now(std::uint32_t index) {
        if (index < received.size() && !received[index]) received[index] = Clock::now();
    }
    std::size_t arrived(std::size_t from, std::size_t to) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i) n += received[i].has_value();
        return n;
    }
    void collect(std::size_t from, std::size_t to, std::vector<double>& us, int& lost) const {
        for (std::size_t i = from; i < to; ++i) {
            if (!handed[i]) continue;
            if (!received[i]) {
                ++lost;
                continue;
            }
            us.push_back(std::chrono::duration<double, std::micro>(*received[i] - *handed[i]).count());
        }
    }
};

media::EncodedVideoFrame encoded(std::uint32_t index, bool key, std::size_t size, std::uint64_t capture_us) {
    media::EncodedVideoFrame frame;
    media::WritableBytes writable(size);
    (void)writable.append(payload_of(index, size));
    frame.payload = std::move(writable).freeze();
    frame.capture_us = capture_us;
    frame.seq = index;
    frame.width = 1920;
    frame.height = 1080;
    frame.key_frame = key;
    return frame;
}

// Hands frames [from, to) to the streamer one period apart.
p2p::Task<void> feed_streamer(Streamer& streamer, rt::Instant origin, std::size_t from, std::size_t to,
                              std::size_t size, Timings& timings) {
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    for (std::size_t i = from; i < to; ++i) {
        const bool key = (i - from) % kRoundFrames == 0;
        auto frame = encoded(static_cast<std::uint32_t>(i), key, key ? size * kKeyFrameFactor : size,
                             rt::micros_since(origin, clock->now()));
        timings.handed[i] = Clock::now();
        streamer.video_frame(std::move(frame));
        co_await rt::sleep_for(kFramePeriod);
    }
}

// Sends the signed frames [from, to) one period apart, each on its own stream, without waiting for the
// previous to be taken.
p2p::Task<void> send_one(std::shared_ptr<transport::MediaLink> link, transport::SignedFrame frame) {
    (void)co_await transport::send_frame_on_stream(link, std::move(frame), Clock::now() + 5s);
}
p2p::Task<void> feed_transport(std::shared_ptr<transport::MediaLink> link,
                               const std::vector<transport::SignedFrame>& frames, std::size_t from, std::size_t to,
                               Timings& timings) {
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = from; i < to; ++i) {
        timings.handed[i] = Clock::now();
        rt::spawn(executor, send_one(link, frames[i])).detach();
        co_await rt::sleep_for(kFramePeriod);
    }
}
// Signs the frames [from, to) as they are handed over, one period apart, and sends each like the above.
p2p::Task<void> feed_signed(std::shared_ptr<transport::MediaLink> link, transport::StreamFrameSigner& signer,
                            const std::vector<std::vector<std::uint8_t>>& payloads, std::size_t from,
                            std::size_t to, Timings& timings) {
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = from; i < to; ++i) {
        timings.handed[i] = Clock::now();
        auto frame = signer.sign(payloads[i], i % kRoundFrames == 0, i * 16'667);
        if (frame) rt::spawn(executor, send_one(link, std::move(*frame))).detach();
        co_await rt::sleep_for(kFramePeriod);
    }
}
// Frames of a transport index go to `plain` as they arrive; those of a signed one (`signed_from` on, the
// stream's tag that of `checker`) to `checked` once their signature is found good.
p2p::Task<void> receive_transport(std::shared_ptr<transport::MediaLink> link, Timings& plain, Timings& checked,
                                  std::uint32_t signed_from, const transport::StreamFrameChecker& checker) {
    for (;;) {
        auto event = co_await transport::receive_frame(link);
        if (std::holds_alternative<transport::intake::FramesEnded>(event)) co_return;
        const auto* frame = std::get_if<transport::ReceivedFrame>(&event);
        if (!frame) continue;
        const std::uint32_t index = index_of(frame->payload.bytes);
        if (index < signed_from) {
            plain.received_now(index);
        } else if (checker.check(*frame) == transport::FrameCheck::Accepted) {
            checked.received_now(index - signed_from);
        }
    }
}

// Arg: the P-frame size (a key frame is four times as large).
void HandoverBesideTransport(benchmark::State& state) {
    if (!enter_bench_network()) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const int rounds = std::getenv("QM_BENCH_SMOKE") ? 1 : kRounds;
    const std::size_t per_side = static_cast<std::size_t>(rounds) * kRoundFrames;
    for (auto _ : state) {
        asio::io_context io;
        auto clock = rt::clock_for(io.get_executor());
        const auto key = [](std::uint8_t seed) { return p2p::SecretKey::from_seed(seed_of(seed)); };
        auto streamer_endpoint = run_task(io, transport::bind_endpoint({}, key(kStreamerSeed)));
        auto bare_endpoint = run_task(io, transport::bind_endpoint({}, key(kBareSeed)));
        auto viewer_endpoint = run_task(io, transport::bind_endpoint({}, key(kViewerSeed)));
        if (!streamer_endpoint || !bare_endpoint || !viewer_endpoint) {
            state.SkipWithError("bind failed");
            return;
        }
        transport::DialTarget target;
        for (const auto& local : (*streamer_endpoint)->shared->endpoint()->local_addresses())
            if (local.address().is_v4()) target.direct_addresses.emplace_back(asio::ip::make_address("11.0.0.1"), local.port());
        target.remote_key = (*streamer_endpoint)->shared->id();

        // The bare connection, taken before the streamer task runs.
        auto bare = run_task(io, transport::dial_peer((*bare_endpoint)->shared, target));
        auto accepted = run_task(io, (*streamer_endpoint)->shared->next_accepted());
        if (!bare || !accepted) {
            state.SkipWithError("the bare connection failed");
            return;
        }
        (*streamer_endpoint)->admission_state->record_authenticated(*accepted->link, clock->now());
        auto bare_sender = accepted->link;
        auto bare_receiver = bare->handle.link;

        // The streamer: live at its first frame, its invite read from the current-invite channel.
        auto identity = std::make_shared<const proto::Ed25519Signer>(seed_of(kStreamerSeed));
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        auto [unused_tx, unused_rx] = rt::channel<NodeCommand>(1);
        rt::BroadcastSender<NodeEvent> events{rt::broadcast<NodeEvent>(256).sender};
        rt::WatchSender<CurrentInvite> invite_tx{rt::watch<CurrentInvite>({}).sender};
        const rt::Instant origin = clock->now();
        StreamerStart start{std::move(unused_rx), events, {}, {}, origin, origin,
                            std::make_unique<ss::StreamerSession>(*identity)};
        start.identity = identity;
        start.endpoint = *streamer_endpoint;
        start.current_invite = invite_tx;
        StreamerOptions options;
        options.select_seed = 11;
        auto streamer = std::make_unique<Streamer>(std::move(start), std::move(options), io.get_executor());
        LiveRecord record;
        record.start_deadline = clock->now() + 1h;
        record.pipeline.fps = 60;
        record.settings = streamer->session().settings;
        record.stream_id = proto::StreamId8{{0x51, 0x4d, 2, 3, 4, 5, 6, 7}};
        streamer->create_live(std::move(record));
        auto loop = std::make_optional<rt::AbortOnDrop<void>>(rt::spawn(io.get_executor(), streamer->run(rx)));

        Timings handover(per_side + 2'000), transport_timings(per_side);
        streamer->video_frame(encoded(0, true, size * kKeyFrameFactor, 0));
        auto invites = invite_tx.subscribe();
        if (!run_until(io, [&] { return invites.borrow() != nullptr; }, 30s)) {
            state.SkipWithError("the stream never went live");
            return;
        }
        const CurrentInvite current = invites.borrow();
        auto ticket = proto::parse_invite(current->link, true, static_cast<std::uint64_t>(std::time(nullptr)));
        if (!ticket) {
            state.SkipWithError("the invite does not parse");
            return;
        }
        auto dialled = run_task(io, transport::dial_peer((*viewer_endpoint)->shared, target));
        if (!dialled) {
            state.SkipWithError("the viewer's dial failed");
            return;
        }
        const proto::PeerId me = (*viewer_endpoint)->shared->id();
        ss::e2e::WatchOptions watch_options{session::viewer::ViewerIdentity{
            me, *proto::parse_public_key(identity->public_key()), session::viewer::HelloIdentity{me, "viewer", 0, 0}}};
        watch_options.invite = ss::InviteCode(std::span<const std::uint8_t, 16>(ticket->stream_token.bytes));
        watch_options.closes_itself = false;
        watch_options.on_accepted_frame = [&](const transport::ReceivedFrame& frame) {
            handover.received_now(index_of(frame.payload.bytes));
        };
        auto watch = std::make_unique<ss::e2e::WatchDriver>(io.get_executor(), dialled->handle.link, std::move(watch_options));
        watch->start();

        // Warm-up: frames until the viewer takes them (its sender starts at its first report, from a key frame).
        std::size_t next = 1;
        while (next < 1'000 && watch->frames_accepted() < 30) {
            run_task(io, feed_streamer(*streamer, origin, next, next + kRoundFrames, size, handover));
            next += kRoundFrames;
        }
        if (watch->frames_accepted() < 30) {
            state.SkipWithError("the viewer never took frames");
            return;
        }
        // Frames signed beforehand for the transport, as the streamer signs each once before its senders.
        transport::StreamFrameSigner signer(identity, proto::VideoCodec::H264, proto::StreamId8{});
        std::vector<transport::SignedFrame> signed_frames;
        for (std::size_t i = 0; i < per_side; ++i) {
            const bool key_frame = i % kRoundFrames == 0;
            auto frame = signer.sign(payload_of(static_cast<std::uint32_t>(i), key_frame ? size * kKeyFrameFactor : size),
                                     key_frame, i * 16'667);
            if (frame) signed_frames.push_back(std::move(*frame));
        }
        // The signed side's frames: their indices follow the transport's, their tag is a stream of their own.
        const proto::StreamId8 signed_tag{{0x53, 0x49, 0x47, 0x4e, 1, 2, 3, 4}};
        transport::StreamFrameSigner signed_signer(identity, proto::VideoCodec::H264, signed_tag);
        const transport::StreamFrameChecker checker(*proto::parse_public_key(identity->public_key()), signed_tag);
        std::vector<std::vector<std::uint8_t>> signed_payloads;
        for (std::size_t i = 0; i < per_side; ++i) {
            const bool key_frame = i % kRoundFrames == 0;
            signed_payloads.push_back(payload_of(static_cast<std::uint32_t>(per_side + i),
                                                 key_frame ? size * kKeyFrameFactor : size));
        }
        Timings signed_timings(per_side);
        std::optional<rt::AbortOnDrop<void>> bare_reader(rt::spawn(
            io.get_executor(), receive_transport(bare_receiver, transport_timings, signed_timings,
                                                 static_cast<std::uint32_t>(per_side), checker)));

        std::vector<double> handover_us, transport_us, signed_us;
        int handover_lost = 0, transport_lost = 0, signed_lost = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::size_t t_from = static_cast<std::size_t>(round) * kRoundFrames, t_to = t_from + kRoundFrames;
            run_task(io, feed_transport(bare_sender, signed_frames, t_from, t_to, transport_timings));
            run_until(io, [&] { return transport_timings.arrived(t_from, t_to) == kRoundFrames; }, 2s);
            transport_timings.collect(t_from, t_to, transport_us, transport_lost);
            run_task(io, feed_signed(bare_sender, signed_signer, signed_payloads, t_from, t_to, signed_timings));
            run_until(io, [&] { return signed_timings.arrived(t_from, t_to) == kRoundFrames; }, 2s);
            signed_timings.collect(t_from, t_to, signed_us, signed_lost);
            const std::size_t h_from = next, h_to = next + kRoundFrames;
            run_task(io, feed_streamer(*streamer, origin, h_from, h_to, size, handover));
            run_until(io, [&] { return handover.arrived(h_from, h_to) == kRoundFrames; }, 2s);
            handover.collect(h_from, h_to, handover_us, handover_lost);
            next = h_to;
        }

        const double handover_p50 = percentile(handover_us, 0.5);
        const double transport_p50 = percentile(transport_us, 0.5);
        state.counters["handover_p50_us"] = handover_p50;
        state.counters["handover_p99_us"] = percentile(handover_us, 0.99);
        state.counters["transport_p50_us"] = transport_p50;
        state.counters["transport_p99_us"] = percentile(transport_us, 0.99);
        state.counters["p50_ratio"] = transport_p50 > 0 ? handover_p50 / transport_p50 : 0;
        const double signed_p50 = percentile(signed_us, 0.5);
        state.counters["signed_p50_us"] = signed_p50;
        state.counters["signed_p99_us"] = percentile(signed_us, 0.99);
        state.counters["sign_check_us"] = signed_p50 - transport_p50;
        state.counters["handover_lost"] = handover_lost;
        state.counters["transport_lost"] = transport_lost;
        state.counters["signed_lost"] = signed_lost;

        watch->stop();
        loop.reset();
        bare_reader.reset();
        run_until(io, [] { return false; }, 100ms);
        watch.reset();
        streamer.reset();
        tx = rt::Sender<NodeCommand>{};
        for (auto* endpoint : {&*viewer_endpoint, &*bare_endpoint, &*streamer_endpoint})
            run_task(io, transport::close_endpoint(**endpoint));
    }
}
// 720p60 at about 8 Mbit/s and 1080p60 at about 15 Mbit/s.
BENCHMARK(HandoverBesideTransport)->Arg(16'667)->Name("Handover/720p60")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HandoverBesideTransport)->Arg(31'250)->Name("Handover/1080p60")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::node::streamer
