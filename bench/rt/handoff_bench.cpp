// Hand-offs between tasks: a bounded channel on its own, select hand-offs between two tasks on one runtime,
// and the same across two runtime threads. Each benchmark iteration moves kRounds items; the counter
// "ns_per_item" is the figure to compare with the goals (200 ns on one runtime, 1 µs across threads).

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace qm::rt {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 10000;

void report(benchmark::State& state, std::int64_t items_per_iteration) {
    state.SetItemsProcessed(state.iterations() * items_per_iteration);
    state.counters["ns_per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations() * items_per_iteration) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// try_send and try_recv on one thread: the channel's own cost, no waiting.
void BM_ChannelTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = channel<int>(64);
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            (void)tx.try_send(i);
            benchmark::DoNotOptimize(rx.try_recv());
        }
    }
    report(state, kRounds);
}
BENCHMARK(BM_ChannelTrySendTryRecv);

asio::awaitable<void> produce(Sender<int>& tx, int count) {
    for (int i = 0; i < count; ++i) (void)co_await tx.send(i);
}

asio::awaitable<void> consume(Receiver<int>& rx, Notify& idle, int count) {
    for (int i = 0; i < count; ++i) {
        auto picked = co_await select(SelectOrder::fixed(), branch(rx), branch(idle));
        benchmark::DoNotOptimize(picked);
    }
}

// A producer task with waiting send and a consumer task selecting on the channel, one runtime thread.
void BM_BoundedChannelStreamOneRuntime(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        asio::io_context context(1);
        auto [tx, rx] = channel<int>(capacity);
        Notify idle;
        spawn_detached(context.get_executor(), produce(tx, kRounds));
        spawn_detached(context.get_executor(), consume(rx, idle, kRounds));
        context.run();
    }
    report(state, kRounds);
}
BENCHMARK(BM_BoundedChannelStreamOneRuntime)->Arg(1)->Arg(64);

asio::awaitable<void> ping(Sender<int>& out, Receiver<int>& in, Notify& idle, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        (void)out.try_send(i);
        auto picked = co_await select(SelectOrder::fixed(), branch(in), branch(idle));
        benchmark::DoNotOptimize(picked);
    }
}

asio::awaitable<void> pong(Receiver<int>& in, Sender<int>& out, Notify& idle, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto picked = co_await select(SelectOrder::fixed(), branch(in), branch(idle));
        (void)out.try_send(*std::get<0>(picked));
    }
}

// Two tasks on one runtime hand an item back and forth through select: every item is one hand-off with a
// suspension and a wake-up on each side.
void BM_SelectHandoffOneRuntime(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context context(1);
        auto [to_b, from_a] = channel<int>(1);
        auto [to_a, from_b] = channel<int>(1);
        Notify idle_a, idle_b;
        spawn_detached(context.get_executor(), ping(to_b, from_b, idle_a, kRounds));
        spawn_detached(context.get_executor(), pong(from_a, to_a, idle_b, kRounds));
        context.run();
    }
    report(state, 2 * kRounds);
}
BENCHMARK(BM_SelectHandoffOneRuntime);

// A producer on one runtime thread streams to a selecting consumer on another.
void BM_BoundedChannelStreamAcrossThreads(benchmark::State& state) {
    auto producer_rt = Runtime::start("bench-producer");
    auto consumer_rt = Runtime::start("bench-consumer");
    for (auto _ : state) {
        auto [tx, rx] = channel<int>(static_cast<std::size_t>(state.range(0)));
        Notify idle;
        auto consumer = (*consumer_rt)->handle().spawn(consume(rx, idle, kRounds));
        (void)(*producer_rt)->handle().block_on(produce(tx, kRounds), 60s);
        (void)consumer.join_blocking(std::nullopt);
    }
    report(state, kRounds);
}
BENCHMARK(BM_BoundedChannelStreamAcrossThreads)->Arg(64)->UseRealTime();

// Ping-pong between two runtime threads: each hand-off includes waking a thread that went idle.
void BM_SelectHandoffAcrossThreads(benchmark::State& state) {
    auto a_rt = Runtime::start("bench-a");
    auto b_rt = Runtime::start("bench-b");
    constexpr int kPingRounds = 2000;
    for (auto _ : state) {
        auto [to_b, from_a] = channel<int>(1);
        auto [to_a, from_b] = channel<int>(1);
        Notify idle_a, idle_b;
        auto b = (*b_rt)->handle().spawn(pong(from_a, to_a, idle_b, kPingRounds));
        (void)(*a_rt)->handle().block_on(ping(to_b, from_b, idle_a, kPingRounds), 60s);
        (void)b.join_blocking(std::nullopt);
    }
    report(state, 2 * kPingRounds);
}
BENCHMARK(BM_SelectHandoffAcrossThreads)->UseRealTime();

}  // namespace
}  // namespace qm::rt
