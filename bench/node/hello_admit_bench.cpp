// A viewer's greeting to the streamer's signed answer, with 64 viewers dialling one streamer at once over
// real QUIC on loopback, each from an address of its own:
//   HelloToAdmit  the streamer task on the engine's endpoint; each viewer writes its Hello on the control
//                 stream the moment its dial completes and times it to the first record back (the signed
//                 Admit, checked to be one)
//   BareEcho      the same endpoint, the same viewers and the same record, answered by a bare echo of it
//                 on the control stream (read, written back, the connection marked authenticated)
// Both run in the one program, the echo first; a dial the endpoint refuses (its admission lets a few
// unauthenticated connections in at a time) is tried again 50 ms later, and only the greetings are timed.
// Counters: p50_us and p99_us of each, dials and refused_dials, and the ratio of the p50s.
// Goal: HelloToAdmit's p50 at most 1.3 times BareEcho's.
// Runs as root: it makes a network namespace of its own (dials refuse loopback addresses).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/streamer/mod.hpp"
#include "proto/envelope.hpp"
#include "proto/viewer_message.hpp"
#include "rt/timer.hpp"
#include "support/io_tasks.hpp"
#include "transport/control/control_stream.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
using bench::percentile;
using bench::run_task;
namespace ss = session::streamer;

constexpr int kViewers = 64;
constexpr std::uint8_t kStreamerSeed = 41;
constexpr std::uint8_t kKindAdmit = 1;  // the streamer's answer to an admitted greeting

p2p::SecretKey key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return p2p::SecretKey::from_seed(bytes);
}

std::string viewer_address(int i) {
    return "11.0.1." + std::to_string(i + 1);
}

// A namespace of the process's own with 11.0.1.1 to 11.0.1.64 on its loopback: one source per viewer.
bool enter_bench_network() {
    static const bool ready = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const std::string setup =
            "ip link set lo up && for i in $(seq 1 " + std::to_string(kViewers) +
            "); do ip addr add 11.0.1.$i/32 dev lo || exit 1; done";
        return std::system(setup.c_str()) == 0;
    }();
    return ready;
}

ss::InviteCode invite() {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(1);
    return ss::InviteCode(std::span<const std::uint8_t, 16>(bytes));
}

p2p::Bytes hello_record(int i) {
    proto::Hello hello;
    hello.app_version = {1, 0, 0};
    std::array<std::uint8_t, proto::kHelloNonceSize> nonce{};
    nonce.fill(static_cast<std::uint8_t>(i + 1));
    hello.hello_nonce = proto::ZeroizingArray<proto::kHelloNonceSize>(std::span(nonce));
    hello.caps = proto::kCapsFecRx;
    hello.name = "viewer";
    hello.token = invite();
    auto record = proto::encode_viewer_control_message(0, proto::StreamId8{}, hello);
    return record ? p2p::Bytes(record->begin(), record->end()) : p2p::Bytes{};
}

struct Outcome {
    std::optional<rt::Duration> greeting;  // Hello written to the first record read
    std::uint8_t answer_kind{0};
    int dials{0};
    int refused{0};
    std::optional<transport::DialedConnection> link;
    bool done{false};
};

// One viewer: dials until the endpoint lets it in, then greets and times the first record back. A
// connection the endpoint closes before the answer (its admission refused it after the handshake) counts
// as a refused dial and is dialled again.
p2p::Task<void> viewer(std::shared_ptr<transport::EndpointShared> from, transport::DialTarget target, int i,
                       Outcome& out) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    const auto record = hello_record(i);
    for (;;) {
        if (out.dials > 200) {
            out.done = true;
            co_return;
        }
        ++out.dials;
        auto dialled = co_await transport::dial_peer(from, target);
        if (!dialled) {
            ++out.refused;
            co_await rt::sleep_for(50ms);
            continue;
        }
        out.link.emplace(std::move(*dialled));
        auto link = out.link->handle.link;
        auto opened = co_await link->connection()->open_bi();
        if (!opened) {
            ++out.refused;
            continue;
        }
        auto channel = transport::new_control_channel(link, std::move(opened->send), std::move(opened->recv),
                                                      clock->now());
        const rt::Instant start = clock->now();
        auto written = co_await transport::write_control_record(channel.send, record);
        if (!written) {
            ++out.refused;
            continue;
        }
        auto answer = co_await transport::read_control_record(channel.recv);
        if (!answer || !*answer || (*answer)->size() < 2) {
            ++out.refused;
            continue;
        }
        out.greeting = clock->now() - start;
        out.answer_kind = (**answer)[1];
        out.done = true;
        // The connection stays with `out.link` until the run ends.
        for (;;) {
            auto rest = co_await transport::read_control_record(channel.recv);
            if (!rest || !*rest) co_return;
        }
    }
}

// The bare answer: every record read is written back at once.
p2p::Task<void> echo_peer(transport::AcceptedPeer peer, std::shared_ptr<transport::Admission> admission) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    auto link = peer.link;
    auto opened = co_await link->connection()->accept_bi();
    if (!opened) co_return;
    auto channel = transport::new_control_channel(link, std::move(opened->send), std::move(opened->recv),
                                                  clock->now());
    for (;;) {
        auto record = co_await transport::read_control_record(channel.recv);
        if (!record || !*record) co_return;
        p2p::Bytes framed{static_cast<std::uint8_t>((*record)->size() >> 8),
                          static_cast<std::uint8_t>((*record)->size() & 0xff)};
        framed.insert(framed.end(), (*record)->begin(), (*record)->end());
        if (!co_await transport::write_control_record(channel.send, framed)) co_return;
        admission->record_authenticated(*link, clock->now());
    }
}

p2p::Task<void> echo_acceptor(std::shared_ptr<transport::TransportEndpoint> endpoint,
                              std::vector<rt::AbortOnDrop<void>>& peers) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto peer = co_await endpoint->shared->next_accepted();
        if (!peer) co_return;
        peers.emplace_back(rt::spawn(executor, echo_peer(std::move(*peer), endpoint->admission_state)));
    }
}

struct Crowd {
    std::vector<double> greetings_us;
    int dials{0};
    int refused{0};
    int unanswered{0};
};

// The 64 viewers dial at once and greet; the loop runs until each has its answer or gave up.
Crowd run_crowd(asio::io_context& io, const std::vector<std::shared_ptr<transport::TransportEndpoint>>& viewers,
                const transport::TransportEndpoint& streamer, std::uint8_t expected_kind) {
    std::uint16_t port = 0;
    for (const auto& local : streamer.shared->endpoint()->local_addresses())
        if (local.address().is_v4()) port = local.port();
    std::vector<Outcome> outcomes(kViewers);
    std::vector<rt::AbortOnDrop<void>> tasks;
    for (int i = 0; i < kViewers; ++i) {
        transport::DialTarget target;
        target.direct_addresses.emplace_back(asio::ip::make_address(viewer_address(i)), port);
        target.remote_key = streamer.shared->id();
        tasks.emplace_back(rt::spawn(io.get_executor(), viewer(viewers[i]->shared, target, i, outcomes[i])));
    }
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.done; }))
        io.run_one_for(10ms);
    Crowd crowd;
    for (const Outcome& o : outcomes) {
        crowd.dials += o.dials;
        crowd.refused += o.refused;
        if (o.greeting && o.answer_kind == expected_kind) {
            crowd.greetings_us.push_back(std::chrono::duration<double, std::micro>(*o.greeting).count());
        } else {
            ++crowd.unanswered;
        }
    }
    tasks.clear();
    for (auto& o : outcomes)
        if (o.link) o.link->handle.link->connection()->close(0);
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle) io.run_one_for(10ms);
    return crowd;
}

void HelloToAdmitBesideBareEcho(benchmark::State& state) {
    if (!enter_bench_network()) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    for (auto _ : state) {
        asio::io_context io;
        transport::EndpointConfig config;
        config.admission.reserved_known = 0;
        config.admission.rate_window = 1s;
        auto streamer_endpoint = run_task(io, transport::bind_endpoint(config, key_of(kStreamerSeed)));
        if (!streamer_endpoint) {
            state.SkipWithError("bind failed");
            return;
        }
        std::vector<std::shared_ptr<transport::TransportEndpoint>> viewers;
        for (int i = 0; i < kViewers; ++i) {
            auto bound = run_task(io, transport::bind_endpoint({}, key_of(static_cast<std::uint8_t>(100 + i))));
            if (!bound) {
                state.SkipWithError("bind failed");
                return;
            }
            viewers.push_back(*bound);
        }

        Crowd echo;
        {
            std::vector<rt::AbortOnDrop<void>> peers;
            rt::AbortOnDrop<void> acceptor(rt::spawn(io.get_executor(), echo_acceptor(*streamer_endpoint, peers)));
            echo = run_crowd(io, viewers, **streamer_endpoint, proto::kKindHello);
        }

        Crowd admit;
        {
            auto identity = std::make_shared<const proto::Ed25519Signer>(key_of(kStreamerSeed).seed());
            auto [tx, rx] = rt::channel<NodeCommand>(4);
            auto [unused_tx, unused_rx] = rt::channel<NodeCommand>(1);
            rt::BroadcastSender<NodeEvent> events{rt::broadcast<NodeEvent>(256).sender};
            auto clock = rt::clock_for(io.get_executor());
            StreamerStart start{std::move(unused_rx), events, {}, {}, clock->now(), clock->now(),
                                std::make_unique<ss::StreamerSession>(*identity)};
            start.identity = identity;
            start.endpoint = *streamer_endpoint;
            StreamerOptions options;
            options.select_seed = 11;
            auto streamer = std::make_unique<Streamer>(std::move(start), std::move(options), io.get_executor());
            streamer->session().settings.viewer_cap = kMaxViewers;
            streamer->create_live(LiveRecord{});
            ss::StreamStarted started;
            started.settings = streamer->session().settings;
            started.settings.path_timer_limits = {10'000'000, 100'000};
            started.first_invite = invite();
            started.issued_unix_s = 1'800'000'000;
            started.stream_epoch = proto::StreamId8{{0x51, 0x4d, 2, 3, 4, 5, 6, 7}};
            started.video = ss::VideoParams{1280, 720, 60, 0, 0, false, proto::VideoCodec::H264};
            streamer->apply_session_event(std::move(started));
            rt::AbortOnDrop<void> loop(rt::spawn(io.get_executor(), streamer->run(rx)));
            admit = run_crowd(io, viewers, **streamer_endpoint, kKindAdmit);
            tx = rt::Sender<NodeCommand>{};
            const auto settle = std::chrono::steady_clock::now() + 700ms;
            while (std::chrono::steady_clock::now() < settle) io.run_one_for(10ms);
        }
        for (auto& v : viewers) run_task(io, transport::close_endpoint(*v));
        run_task(io, transport::close_endpoint(**streamer_endpoint));

        const double admit_p50 = percentile(admit.greetings_us, 0.5);
        const double echo_p50 = percentile(echo.greetings_us, 0.5);
        state.counters["admit_p50_us"] = admit_p50;
        state.counters["admit_p99_us"] = percentile(admit.greetings_us, 0.99);
        state.counters["echo_p50_us"] = echo_p50;
        state.counters["echo_p99_us"] = percentile(echo.greetings_us, 0.99);
        state.counters["p50_ratio"] = echo_p50 > 0 ? admit_p50 / echo_p50 : 0;
        state.counters["admitted"] = static_cast<double>(admit.greetings_us.size());
        state.counters["echoed"] = static_cast<double>(echo.greetings_us.size());
        state.counters["dials"] = admit.dials + echo.dials;
        state.counters["refused_dials"] = admit.refused + echo.refused;
        if (admit.unanswered + echo.unanswered > 0) {
            state.SkipWithError(("viewers without their answer: " + std::to_string(admit.unanswered) +
                                 " admit, " + std::to_string(echo.unanswered) + " echo")
                                    .c_str());
        }
    }
}
BENCHMARK(HelloToAdmitBesideBareEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::node::streamer
