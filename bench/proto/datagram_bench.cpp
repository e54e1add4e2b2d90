// Per-packet cost of reading datagrams and shard headers, with a count of heap allocations: the receive
// path must not allocate. The global operator new of this program counts every allocation; each benchmark
// reports the allocations per packet as the counter "allocs/packet" and fails when it is not zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "proto/datagram.hpp"
#include "proto/signer.hpp"
#include "proto/video_shard.hpp"
#include "support/allocation_count.hpp"

namespace {

using namespace qm::proto;

// Runs `decode` once per iteration over `packets` in turn and reports allocations per packet.
template <class Decode>
void run_per_packet(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& packets,
                    Decode decode) {
    {
        // The count means something only if this program's operator new is the one in use.
        const std::uint64_t probe = qm::bench::allocations();
        // A direct call, unlike a new-expression, may not be optimised away.
        void* p = ::operator new(16);
        benchmark::DoNotOptimize(p);
        ::operator delete(p);
        if (qm::bench::allocations() == probe) {
            state.SkipWithError("the counting operator new is not in use");
            return;
        }
    }
    std::size_t next = 0;
    const std::uint64_t before = qm::bench::allocations();
    for (auto _ : state) {
        auto result = decode(std::span<const std::uint8_t>(packets[next]));
        benchmark::DoNotOptimize(result);
        if (!result) state.SkipWithError("a benchmark packet did not decode");
        next = next + 1 == packets.size() ? 0 : next + 1;
    }
    const std::uint64_t allocations = qm::bench::allocations() - before;
    state.counters["allocs/packet"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    if (allocations != 0) state.SkipWithError("the receive path allocated");
}

std::vector<std::vector<std::uint8_t>> audio_packets() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    const Ed25519Signer streamer(seed);
    const StreamId8 stream{{1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t cur : {60u, 120u, 240u, 500u}) {
        const std::vector<std::uint8_t> opus(cur, 0x42);
        out.push_back(*encode_audio_datagram(static_cast<std::uint32_t>(cur), 20'000 * cur, opus, opus,
                                             stream, streamer));
    }
    return out;
}

// A typical report of 8 frames and the largest of 32.
std::vector<std::vector<std::uint8_t>> feedback_packets(std::uint8_t entries) {
    Feedback feedback;
    feedback.interval_us = 100'000;
    for (std::uint8_t i = 0; i < entries; ++i) {
        feedback.entries[feedback.entry_count++] = {.timestamp_us = 1000u * i,
                                                    .first_arrival_us = 2000u * i,
                                                    .arrival_us = 2000u * i + 5,
                                                    .frame_id = i,
                                                    .size = 50'000};
    }
    return {*encode_feedback(feedback)};
}

std::vector<std::vector<std::uint8_t>> clock_packets() {
    const auto ping = *encode_clock_ping({7, 123'456'789});
    const auto pong = *encode_clock_pong({7, 123'456'789, 123'460'000, 123'460'100});
    return {{ping.begin(), ping.end()}, {pong.begin(), pong.end()}};
}

// Shards of a 240,000-byte frame (two blocks) and of a small one: data, the last data shard and parity.
std::vector<std::vector<std::uint8_t>> shard_packets() {
    std::vector<std::vector<std::uint8_t>> out;
    auto add = [&](std::uint32_t frame_len, std::uint8_t blocks, std::uint8_t block, std::uint8_t index,
                   std::uint8_t m) {
        const auto geometry = *video_shard_geometry(frame_len);
        const auto b = *block_geometry(geometry, blocks, block);
        const VideoShardHeader header{99, block, blocks, b.k, m, index, frame_len, geometry.shard_len};
        const auto head = *encode_video_shard_header(header);
        std::vector<std::uint8_t> datagram(head.begin(), head.end());
        datagram.resize(kVideoShardHeaderSize + video_shard_payload_len(header, geometry, b), 0x77);
        out.push_back(std::move(datagram));
    };
    add(240'000, 2, 0, 5, 20);
    add(240'000, 2, 1, 110, 20);
    add(240'000, 2, 1, 125, 20);
    add(1085, 1, 0, 1, 2);
    return out;
}

void BM_DecodeDatagramAudio(benchmark::State& state) {
    run_per_packet(state, audio_packets(), [](auto bytes) { return decode_datagram(bytes, true); });
}
BENCHMARK(BM_DecodeDatagramAudio);

void BM_DecodeDatagramFeedback(benchmark::State& state) {
    run_per_packet(state, feedback_packets(static_cast<std::uint8_t>(state.range(0))),
                   [](auto bytes) { return decode_datagram(bytes, false); });
}
BENCHMARK(BM_DecodeDatagramFeedback)->Arg(8)->Arg(32);

void BM_DecodeDatagramClock(benchmark::State& state) {
    run_per_packet(state, clock_packets(), [](auto bytes) { return decode_datagram(bytes, true); });
}
BENCHMARK(BM_DecodeDatagramClock);

void BM_DecodeVideoShard(benchmark::State& state) {
    run_per_packet(state, shard_packets(), [](auto bytes) { return decode_video_shard(bytes); });
}
BENCHMARK(BM_DecodeVideoShard);

}  // namespace
