// Goodput of the QUIC layer between two endpoints on loopback (2 MiB frames on unidirectional streams,
// 1100-byte datagrams) and its handshake time. Each endpoint runs on its own thread.

#include <benchmark/benchmark.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.hpp"

namespace qm::p2p::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Suspends the coroutine, not the thread, so the io_context goes on serving the connection during
// the pause.
Task<void> pause_for(std::chrono::microseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Turns one side's totals into counters. For example, 640 datagrams in 10 send calls give 10 times
// fewer calls than packets at 64 per send. Both ratios fall back to 0 when their divisor is 0.
void report_path(benchmark::State& state, const ConnectionStats& sender) {
    state.counters["udp_pkts_per_send"] = sender.send_calls ? static_cast<double>(sender.udp_datagrams_sent) /
                                                                  static_cast<double>(sender.send_calls)
                                                            : 0;
    state.counters["avg_pkt_bytes"] =
        sender.udp_datagrams_sent
            ? static_cast<double>(sender.udp_bytes_sent) / static_cast<double>(sender.udp_datagrams_sent)
            : 0;
    state.counters["cwnd_kib"] = static_cast<double>(sender.cwnd) / 1024.0;
    state.counters["congestion_events"] = static_cast<double>(sender.congestion_events);
    state.counters["rtt_us"] = static_cast<double>(sender.rtt.count()) / 1000.0;
}

// Args: frame size, frames per iteration. Each frame goes on a stream of its own; the receiver reads every
// stream as it arrives. Time runs from the first open to the last byte read.
void uni_stream_frames(benchmark::State& state, const TransportConfig& config) {
    const auto frame_size = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    LoopbackPair pair;
    if (auto failed = pair.connect(config)) {
        state.SkipWithError(failed->c_str());
        return;
    }
    // One immutable buffer serves all streams of all iterations, so filling it stays outside the
    // timed loop.
    auto frame = std::make_shared<const Bytes>(frame_size, std::uint8_t{0x5a});
    std::uint64_t moved = 0;
    for (auto _ : state) {
        // The receiver is started before the sender. It keeps its counters in shared pointers
        // because the reader coroutines it spawns are detached and hold them too.
        auto receive = pair.server_thread().start(
            [](std::shared_ptr<Connection> conn, std::size_t count) -> Task<std::uint64_t> {
                auto received = std::make_shared<std::uint64_t>(0);
                auto remaining = std::make_shared<std::size_t>(count);
                // A timer set to the end of time serves as an event: it does not expire by itself,
                // and the last reader wakes the waiter by cancelling it.
                auto done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                                 asio::steady_timer::time_point::max());
                for (std::size_t i = 0; i < count; ++i) {
                    auto stream = co_await conn->accept_uni();
                    if (!stream) break;
                    // A reader per stream lets the loop go back to accepting while earlier streams
                    // are still being drained. The readers share this thread's io_context, so the
                    // plain counters need no lock.
                    asio::co_spawn(
                        co_await asio::this_coro::executor,
                        [](std::unique_ptr<RecvStream> s, std::shared_ptr<std::uint64_t> total,
                           std::shared_ptr<std::size_t> left,
                           std::shared_ptr<asio::steady_timer> all) -> Task<void> {
                            for (;;) {
                                auto chunk = co_await s->read(256 * 1024);
                                // A failed read and an empty chunk both end the reader. It counts
                                // down in either case, and a stream cut short shows up later as
                                // missing bytes.
                                if (!chunk || chunk->empty()) break;
                                *total += chunk->size();
                            }
                            if (--*left == 0) all->cancel();
                        }(std::move(*stream), received, remaining, done),
                        asio::detached);
                }
                asio::error_code ec;
                // The counter is checked before waiting, since a cancel that comes while nobody
                // waits wakes nobody. A connection error ends the loop too, which matters when
                // accepting broke off early and the count cannot reach 0. redirect_error puts the
                // cancellation into ec instead of throwing it.
                while (*remaining > 0 && !conn->error())
                    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return *received;
            }(pair.server(), frames));
        auto send = pair.client_thread().start(
            [](std::shared_ptr<Connection> conn, SharedBytes data, std::size_t count) -> Task<bool> {
                // Streams are written one after another: the next one opens once the write of the
                // current frame has completed and its end is marked.
                for (std::size_t i = 0; i < count; ++i) {
                    auto stream = co_await conn->open_uni();
                    if (!stream) co_return false;
                    if (!co_await (*stream)->write_shared(data)) co_return false;
                    if (!(*stream)->finish()) co_return false;
                }
                co_return true;
            }(pair.client(), frame, frames));
        bool sent = send.get();
        auto received = receive.get();
        // A partial transfer would give a misleading rate, so the iteration counts only when the
        // byte total matches exactly: 100 frames of 2 MiB must add up to 209,715,200.
        if (!sent || received != frame_size * frames) {
            auto text = "frames lost: " + std::to_string(received) + " of " +
                        std::to_string(frame_size * frames) + " bytes arrived" +
                        (sent ? "" : ", the sender failed");
            state.SkipWithError(text.c_str());
            break;
        }
        moved += received;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
    // Statistics are read by a coroutine on the connection's own thread, as with any other use of
    // it.
    auto sender = pair.client_thread().run(
        [](std::shared_ptr<Connection> c) -> Task<ConnectionStats> { co_return c->stats(); }(pair.client()));
    auto receiver = pair.server_thread().run(
        [](std::shared_ptr<Connection> c) -> Task<ConnectionStats> { co_return c->stats(); }(pair.server()));
    report_path(state, sender);
    // Packets the receiver sends back (acknowledgements, window updates) per packet it receives.
    state.counters["reply_pkts_per_pkt"] = sender.udp_datagrams_sent
                                               ? static_cast<double>(receiver.udp_datagrams_sent) /
                                                     static_cast<double>(sender.udp_datagrams_sent)
                                               : 0;
}
void BM_UniStreamFrames(benchmark::State& state) {
    uni_stream_frames(state, {});
}
// 2 << 20 is 2 MiB, so an iteration moves 200 MiB. Wall time is used because the work happens on
// the two peer threads, and the CPU time of the benchmark's thread would miss it.
BENCHMARK(BM_UniStreamFrames)
    ->Args({2 << 20, 100})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with every lost packet counted, which ngtcp2 reports only through its qlog output.
void BM_UniStreamFramesCountingLosses(benchmark::State& state) {
    TransportConfig config;
    config.count_lost_packets = true;
    uni_stream_frames(state, config);
}
BENCHMARK(BM_UniStreamFramesCountingLosses)
    ->Args({2 << 20, 100})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: datagram size, datagrams per iteration. The sender queues only while its send queue has room, as a
// well-behaved application would; the receiver counts what arrives. Time runs from the first datagram queued
// to the last one received.
void BM_Datagrams(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    LoopbackPair pair;
    if (auto failed = pair.connect()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    // Written on the server's thread and read from the benchmark's, hence atomic. Both values run
    // on across iterations.
    struct Tally {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::int64_t> last_ns{0};
    };
    auto tally = std::make_shared<Tally>();
    // One receiver serves all iterations and ends when recv_datagram() yields nothing. Its future
    // is dropped, which does not block because it comes from a promise.
    pair.server_thread().start([](std::shared_ptr<Connection> conn, std::shared_ptr<Tally> t) -> Task<void> {
        for (;;) {
            auto datagram = co_await conn->recv_datagram();
            if (!datagram) co_return;
            t->bytes.fetch_add(datagram->size(), std::memory_order_relaxed);
            t->last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        }
    }(pair.server(), tally));
    auto max =
        pair.client_thread().run([](std::shared_ptr<Connection> c) -> Task<std::optional<std::size_t>> {
            co_return c->max_datagram_size();
        }(pair.client()));
    // Checked up front, so an unsupported size is reported as such and not as a failed send.
    if (!max || *max < size) {
        state.SkipWithError("the connection does not carry datagrams of this size");
        return;
    }
    auto payload = std::make_shared<const Bytes>(size, std::uint8_t{0xa5});
    std::uint64_t moved = 0, offered = 0;
    for (auto _ : state) {
        // The tally is cumulative, so the iteration's share is the difference from this value.
        auto before = tally->bytes.load();
        auto start = Clock::now();
        auto send = pair.client_thread().start(
            [](std::shared_ptr<Connection> conn, SharedBytes data, std::size_t n) -> Task<bool> {
                // The index advances only when a datagram was queued; with no room, the loop
                // yields and tries the same one again.
                for (std::size_t i = 0; i < n;) {
                    if (conn->datagram_send_space() >= data->size()) {
                        if (!conn->send_datagram(data)) co_return false;
                        ++i;
                        continue;
                    }
                    // Let the driver send and take acknowledgements before queueing more.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
                // Queued is not yet sent: the coroutine stays until the queue has drained, or
                // until the connection fails and it no longer would.
                while (conn->datagram_queued_bytes() > 0 && !conn->error())
                    co_await pause_for(std::chrono::microseconds(50));
                co_return true;
            }(pair.client(), payload, count));
        if (!send.get()) {
            state.SkipWithError("the connection failed");
            break;
        }
        // What is still in flight arrives within a few round trips; stop once nothing came for 20 ms.
        auto expected = before + size * count;
        auto seen = tally->bytes.load();
        auto quiet_since = Clock::now();
        // Datagrams may be lost, so the expected total may not be reached. Any change in the count
        // restarts the 20 ms window.
        while (seen < expected && Clock::now() - quiet_since < std::chrono::milliseconds(20)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto now_seen = tally->bytes.load();
            if (now_seen != seen) quiet_since = Clock::now();
            seen = now_seen;
        }
        auto last = Clock::time_point(Clock::duration(tally->last_ns.load(std::memory_order_acquire)));
        // The time ends at the last arrival, which keeps the quiet wait out of the result. If
        // nothing arrived, the stored time is 0 or from an earlier iteration, and the lower bound
        // of 1 µs keeps the duration positive.
        state.SetIterationTime(seconds_between(start, std::max(last, start + std::chrono::microseconds(1))));
        moved += seen - before;
        offered += size * count;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
    // 99,000 of 100,000 equal datagrams arriving gives 0.99.
    state.counters["delivered"] = offered ? static_cast<double>(moved) / static_cast<double>(offered) : 0;
    auto stats = pair.client_thread().run(
        [](std::shared_ptr<Connection> c) -> Task<ConnectionStats> { co_return c->stats(); }(pair.client()));
    auto server_stats = pair.server_thread().run(
        [](std::shared_ptr<Connection> c) -> Task<ConnectionStats> { co_return c->stats(); }(pair.server()));
    report_path(state, stats);
    state.counters["receive_dropped"] = static_cast<double>(server_stats.datagrams_receive_dropped);
    state.counters["max_datagram"] = static_cast<double>(*max);
}
BENCHMARK(BM_Datagrams)->Args({1100, 100'000})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Time from connect() until the dialler holds an established connection (the server has confirmed the
// handshake, so it has also accepted our key). Both endpoints stay bound; each iteration is a new connection.
void BM_Handshake(benchmark::State& state) {
    PeerThread client_thread, server_thread;
    TransportConfig config;
    auto server = server_thread.run(bind_loopback_endpoint(1, config));
    auto client = client_thread.run(bind_loopback_endpoint(2, config));
    if (!server || !client) {
        state.SkipWithError("cannot bind on 127.0.0.1");
        return;
    }
    // The server holds what it accepted until the end; closing the endpoint closes it all.
    auto accepted = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    // Each handshake is finished in a coroutine of its own, so the loop returns at once to
    // accept_next(). The list is touched only on the server's thread, and the loop ends when
    // accept_next() yields nothing.
    server_thread.start([](std::shared_ptr<Endpoint> ep, TransportConfig cfg,
                           std::shared_ptr<std::vector<std::shared_ptr<Connection>>> held) -> Task<void> {
        for (;;) {
            auto incoming = co_await ep->accept_next();
            if (!incoming) co_return;
            auto connecting = incoming->accept(cfg);
            if (!connecting) continue;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::unique_ptr<Connecting> c,
                   std::shared_ptr<std::vector<std::shared_ptr<Connection>>> h) -> Task<void> {
                    auto conn = co_await c->established();
                    if (conn) h->push_back(std::move(*conn));
                }(std::move(*connecting), held),
                asio::detached);
        }
    }(server, config, accepted));
    PeerAddr peer{server->id(), std::nullopt, server->local_addresses()};
    std::vector<double> samples;
    for (auto _ : state) {
        auto took = client_thread.run(
            [](std::shared_ptr<Endpoint> ep, PeerAddr to, TransportConfig cfg) -> Task<double> {
                // The clock is read inside the coroutine, so handing the task to the client's
                // thread and back is not measured. The end is taken before the connection is
                // closed, for the same reason. A negative result marks failure, which no real
                // duration can be.
                auto start = Clock::now();
                auto connecting = ep->connect(to, kBenchAlpn, cfg);
                if (!connecting) co_return -1;
                auto conn = co_await (*connecting)->established();
                auto end = Clock::now();
                if (!conn) co_return -1;
                (*conn)->close(0);
                co_return seconds_between(start, end);
            }(client, peer, config));
        if (took < 0) {
            state.SkipWithError("the handshake failed");
            break;
        }
        samples.push_back(took);
        state.SetIterationTime(took);
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // With 200 sorted samples these are indices 100 and 198. The index stays below the size
        // for any non-empty set: a single sample gives 0 for both.
        state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
        state.counters["p99_ms"] = samples[samples.size() * 99 / 100] * 1e3;
    }
    // Takes the endpoint by reference so that the caller's own pointer is released on the
    // endpoint's thread. Held connections are dropped before the endpoint closes; the client has
    // no such list and passes null.
    auto shut = [](std::shared_ptr<Endpoint>& ep,
                   std::shared_ptr<std::vector<std::shared_ptr<Connection>>> held) -> Task<void> {
        if (held) held->clear();
        co_await ep->close();
        ep.reset();
    };
    client_thread.run(shut(client, nullptr));
    server_thread.run(shut(server, accepted));
}
// The iteration count is fixed, so the percentiles rest on 200 samples unless a handshake fails.
BENCHMARK(BM_Handshake)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::p2p::bench
