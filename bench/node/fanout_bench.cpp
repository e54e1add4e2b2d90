// The streamer's fan-out of one encoded frame, on one core, for a typical 100 KiB frame and a 500 KiB key
// frame, with 1 and 8 viewers on datagrams:
//   BareSignAndEncode  crypto_sign_detached over the signed bytes (label, header, payload), already
//                      contiguous, and ISA-L's ec_encode_data over the same block shapes, tables ready
//   FanOutFrame        what the streamer does per frame: the signature (StreamFrameSigner), the shards
//                      (StreamerFecEncoder), and the offer to every viewer's sender queue, drained after
// Goal: FanOutFrame at most 1.1 times BareSignAndEncode.
#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>
#include <sodium.h>

#include <random>
#include <string_view>
#include <vector>

#include "node/streamer/fanout.hpp"
#include "proto/signer.hpp"
#include "support/raw_erasure_blocks.hpp"
#include "transport/fec/fec_link.hpp"

namespace qm::node::streamer {
namespace {

constexpr std::string_view kFrameLabel{"quillmere/frame/1\0", 18};

std::vector<std::uint8_t> payload_of(std::size_t length) {
    std::vector<std::uint8_t> payload(length);
    std::mt19937 rng(1);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    return payload;
}

std::shared_ptr<proto::Ed25519Signer> signer() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return std::make_shared<proto::Ed25519Signer>(seed);
}

std::vector<std::uint16_t> losses_for(std::size_t viewers) {
    return std::vector<std::uint16_t>(viewers, 20);
}

void BareSignAndEncode(benchmark::State& state) {
    const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
    const auto viewers = static_cast<std::size_t>(state.range(1));
    // The block shapes the fan-out uses for this frame and these viewers.
    transport::StreamFrameSigner frame_signer(signer(), proto::VideoCodec::H264, proto::StreamId8{});
    const auto signed_frame = *frame_signer.sign(payload, true, 0);
    transport::fec::StreamerFecEncoder encoder;
    if (!encoder.ensure()) {
        state.SkipWithError("no erasure coder");
        return;
    }
    const auto losses = losses_for(viewers);
    const auto plan = *encoder.encode(*signed_frame.bytes, 0, losses);
    auto blocks = qm::bench::raw_erasure_blocks(plan);
    // The signed message, laid out once: label, the 28 header bytes, the payload.
    std::vector<std::uint8_t> message(kFrameLabel.begin(), kFrameLabel.end());
    message.insert(message.end(), signed_frame.bytes->begin(), signed_frame.bytes->begin() + 28);
    message.insert(message.end(), payload.begin(), payload.end());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    for (auto _ : state) {
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
        qm::bench::encode_raw_erasure_blocks(blocks, plan.shard_len);
        benchmark::DoNotOptimize(signature);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void FanOutFrame(benchmark::State& state) {
    const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
    const auto viewers = static_cast<std::size_t>(state.range(1));
    transport::StreamFrameSigner frame_signer(signer(), proto::VideoCodec::H264, proto::StreamId8{});
    transport::fec::StreamerFecEncoder encoder;
    if (!encoder.ensure()) {
        state.SkipWithError("no erasure coder");
        return;
    }
    std::vector<Subscriber> subscribers;
    std::vector<rt::Receiver<SenderInput>> queues;
    for (std::size_t i = 0; i < viewers; ++i) {
        auto [tx, rx] = rt::channel<SenderInput>(kSenderInputCapacity);
        subscribers.push_back(Subscriber{std::move(tx), i, std::uint16_t{20}, true});
        queues.push_back(std::move(rx));
    }
    std::uint64_t capture_us = 0;
    std::size_t delivered = 0;
    for (auto _ : state) {
        // The steps of the streamer's frame branch, in its order.
        const std::uint32_t seq = frame_signer.next_frame_seq();
        auto signed_frame = frame_signer.sign(payload, true, capture_us += 16'667);
        FrameItem item;
        item.capture_us = capture_us;
        item.seq = seq;
        item.key_frame = true;
        const auto losses = datagram_losses(subscribers);
        auto plan = encoder.encode(*signed_frame->bytes, seq, losses);
        if (plan) item.fec = std::make_shared<const transport::fec::FecBlockPlan>(std::move(*plan));
        item.frame = std::move(*signed_frame);
        offer_frame(subscribers, item);
        // The senders take their frames (and release the plan's buffer back to the pool).
        for (auto& queue : queues)
            if (queue.try_recv()) ++delivered;
    }
    if (delivered != static_cast<std::size_t>(state.iterations()) * viewers)
        state.SkipWithError("a viewer's queue lost a frame");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Shapes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {100 * 1024, 500 * 1024})
        for (std::int64_t viewers : {1, 8}) b->Args({size, viewers});
    b->ArgNames({"bytes", "viewers"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BareSignAndEncode)->Apply(Shapes);
BENCHMARK(FanOutFrame)->Apply(Shapes);

}  // namespace
}  // namespace qm::node::streamer
