// Error-corrected frames on one core, for the largest frame the shard geometry allows (945,248 bytes) and a
// typical 100 KiB frame:
//   RawIsalEncode       ISA-L's ec_encode_data over the same block shapes, tables ready, shards contiguous
//   EncodeFrameShards   the whole frame encoding: pooled buffer, headers, shard copies, the coder
//   RebuildFrame        a completed record with 10 % of its shards lost (data and parity alike) rebuilt
// Each reports `allocs_per_frame`: heap allocations made inside the measured call once warm (goal: 0).
#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "proto/video_shard.hpp"
#include "support/allocation_count.hpp"
#include "support/raw_erasure_blocks.hpp"
#include "transport/fec/rebuild.hpp"
#include "transport/fec/receive.hpp"
#include "transport/fec/send.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> frame_of(std::size_t length) {
    std::vector<std::uint8_t> frame(length);
    std::mt19937 rng(1);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    return frame;
}

// Allocations made between its making and `made()` (the benchmark runs on one thread).
struct Counted {
    std::uint64_t made() const { return qm::bench::allocations() - before; }
    std::uint64_t before{qm::bench::allocations()};
};

void report(benchmark::State& state, std::size_t frame_len, std::uint64_t allocs) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_len));
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void RawIsalEncode(benchmark::State& state) {
    const auto frame_len = static_cast<std::size_t>(state.range(0));
    auto coder = std::move(*create_fec_encoder());
    auto pool = BufferPool::create();
    const auto frame = frame_of(frame_len);
    const std::uint16_t losses[] = {0};
    const FecBlockPlan plan = *encode_frame_shards(frame, 1, losses, *coder, pool);
    // Same shapes, shards laid out contiguously, tables built outside the loop.
    auto blocks = qm::bench::raw_erasure_blocks(plan);
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        Counted counted;
        qm::bench::encode_raw_erasure_blocks(blocks, plan.shard_len);
        allocs += counted.made();
        benchmark::ClobberMemory();
    }
    report(state, frame_len, allocs);
}

void EncodeFrameShards(benchmark::State& state) {
    const auto frame_len = static_cast<std::size_t>(state.range(0));
    auto coder = std::move(*create_fec_encoder());
    auto pool = BufferPool::create();
    const auto frame = frame_of(frame_len);
    const std::uint16_t losses[] = {0};
    (void)encode_frame_shards(frame, 1, losses, *coder, pool);  // warm: the pool's buffer and the tables
    std::uint64_t allocs = 0;
    std::uint32_t id = 2;
    for (auto _ : state) {
        std::uint64_t made = 0;
        {
            Counted counted;
            auto plan = encode_frame_shards(frame, id++, losses, *coder, pool);
            benchmark::DoNotOptimize(plan);
            made = counted.made();
        }
        allocs += made;
    }
    report(state, frame_len, allocs);
}

class NoSink final : public FecEventSink {
  public:
    bool frame_complete(FrameRecord r) override {
        record.emplace(std::move(r));
        return true;
    }
    void frame_lost(std::uint32_t, FrameLostReason) override {}
    void send_repair_request(const RepairRequest&) override {}
    std::optional<FrameRecord> record;
};

class OpenGate final : public AdmitGate {
  public:
    bool admit(Instant) override { return true; }
    bool report_due(Instant) override { return false; }
};

void RebuildFrame(benchmark::State& state) {
    const auto frame_len = static_cast<std::size_t>(state.range(0));
    auto coder = std::move(*create_fec_encoder());
    auto pool = BufferPool::create();
    const auto frame = frame_of(frame_len);
    const std::uint16_t losses[] = {0};
    const FecBlockPlan plan = *encode_frame_shards(frame, 1, losses, *coder, pool);
    // Feed every encoded shard but every tenth, so that 10 % of the shards are lost.
    OpenGate gate;
    FecReceiveCounters counters;
    const Instant t0 = Instant{} + 1h;
    FecReceiver receiver(t0, gate, counters);
    NoSink sink;
    std::size_t n = 0;
    for (std::uint32_t b = 0; b < plan.block_count; ++b) {
        const PlanBlock& block = plan.blocks[b];
        for (std::uint32_t x = 0; x < std::uint32_t{block.k} + block.m; ++x) {
            if (n++ % 10 == 3) continue;
            const bool last = b + 1 == plan.block_count && x + 1 == block.k;
            const auto slice = plan.datagrams.slice((std::size_t{block.base} + x) * plan.slot_size(),
                                                    kShardSlotHeader + (last ? plan.last_len : plan.shard_len));
            const auto shard = *proto::decode_video_shard(slice.bytes());
            receiver.intake_shard(shard.header, shard.payload, t0, std::nullopt, sink);
        }
    }
    if (!sink.record) {
        state.SkipWithError("the frame did not complete");
        return;
    }
    FrameRecord& record = *sink.record;
    (void)decode_frame_blocks(record, coder.get());  // warm
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        Counted counted;
        auto result = decode_frame_blocks(record, coder.get());
        benchmark::DoNotOptimize(result);
        allocs += counted.made();
    }
    std::vector<std::uint8_t> rebuilt(record.frame_buffer.bytes().begin(), record.frame_buffer.bytes().begin() + frame_len);
    if (rebuilt != frame) state.SkipWithError("the rebuilt frame differs");
    report(state, frame_len, allocs);
}

BENCHMARK(RawIsalEncode)->Arg(proto::kMaxShardedFrame)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeFrameShards)->Arg(proto::kMaxShardedFrame)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(RebuildFrame)->Arg(proto::kMaxShardedFrame)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::transport::fec
