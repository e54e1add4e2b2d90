// What answering one incoming attempt costs on one core, fed straight into the endpoint (no socket read):
//   LayerDropsInitial          the QUIC layer reads an Initial and drops the attempt unseen (its raw cost)
//   AcceptPathRetries          the accept loop answers an address not yet validated with a Retry
//   LayerDropsValidatedInitial the raw cost for an Initial that carries a Retry token
//   AcceptPathWritesRefusal    the accept loop refuses a validated attempt from a source over its limits
//                              with a written refusal, as every such attempt cost before refusals were
//                              bounded (and still the first of each source in each second)
//   AcceptPathBoundsFlooder    the same source's further attempts within that second: the QUIC layer's
//                              screen drops them before their token is checked (goal: at most 2x
//                              LayerDropsValidatedInitial)
//   AdmissionScreensFlooder    admission's own checks for such a source, without the layer
// Initials come from a real client dialling a plain UDP socket; validated ones are made by passing each
// Retry back to the client, so every token is fresh (a token validates one attempt only).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "p2p/endpoint_builder.hpp"
#include "rt/task.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::transport {
namespace {

constexpr int kAttempts = 2000;

p2p::SecretKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return p2p::SecretKey::from_seed(seed);
}

template <class T>
T run(asio::io_context& io, p2p::Task<T> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task));
    while (!handle.is_finished()) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    auto outcome = handle.join_blocking(std::nullopt);
    return std::move(**outcome);
}

struct Fixture {
    asio::io_context io;
    asio::ip::udp::socket tap{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<p2p::Endpoint> client;
    std::shared_ptr<p2p::Endpoint> bare;        // no accept loop; drops every attempt unseen
    std::shared_ptr<TransportEndpoint> server;  // the accept path
    std::vector<std::vector<std::uint8_t>> initials;
    std::vector<std::vector<std::uint8_t>> validated;
    std::vector<std::vector<std::uint8_t>> validated_again;  // a second set: each token validates once

    std::optional<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>> tap_receive() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        tap.non_blocking(true);
        while (std::chrono::steady_clock::now() < until) {
            std::error_code error;
            const auto n = tap.receive_from(asio::buffer(buffer), from, 0, error);
            if (!error) {
                buffer.resize(n);
                return std::pair{buffer, from};
            }
            io.restart();
            io.poll();
        }
        return std::nullopt;
    }
    void drain_tap() {
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        std::error_code error;
        while (!error) tap.receive_from(asio::buffer(buffer), from, 0, error);
    }

    Fixture() {
        p2p::EndpointBuilder c;
        c.secret_key(key(2)).protocols({media_protocol()});
        client = *c.bind(io.get_executor());
        p2p::EndpointBuilder b;
        b.secret_key(key(3)).protocols({media_protocol()});
        b.options().max_pending_attempts = 0;
        bare = *b.bind(io.get_executor());
        server = *run(io, bind_endpoint({}, key(1)));

        const auto tap_address = tap.local_endpoint();
        p2p::PeerAddr to{server->shared->id(), std::nullopt, {tap_address}};
        for (int i = 0; i < 2 * kAttempts; ++i) {
            auto connecting = client->connect(to, media_protocol(), p2p::TransportConfig{});
            auto first = tap_receive();
            if (!connecting || !first) break;
            initials.push_back(first->first);
            // The server answers with a Retry to the tap, which passes it on to the client, whose second
            // Initial carries the token.
            p2p::inject_datagram(*server->shared->endpoint(), first->first, tap_address);
            auto retry = tap_receive();
            if (!retry) break;
            tap.send_to(asio::buffer(retry->first), first->second);
            auto second = tap_receive();
            if (!second) break;
            (i < kAttempts ? validated : validated_again).push_back(second->first);
        }
        // A flooding source: its penalty refuses whatever it sends.
        server->admission_state->penalize_source(SourceKey::ipv4({127, 0, 0, 1}),
                                                 rt::clock_for(io.get_executor())->now());
    }
};

// Kept for the program's life and never torn down: its endpoints' tasks would outlive their loop at exit,
// and the tear-down is not what is measured.
Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void feed(benchmark::State& state, p2p::Endpoint& endpoint,
          const std::vector<std::vector<std::uint8_t>>& packets, bool loop, bool forget_refusals = false) {
    auto& f = fixture();
    const auto from = f.tap.local_endpoint();
    std::size_t i = 0;
    for (auto _ : state) {
        if (forget_refusals) {
            f.server->admission_state->with_state([](AdmissionState& s) {
                s.refusals().forget();
                return 0;
            });
        }
        p2p::inject_datagram(endpoint, packets[i++ % packets.size()], from);
        if (loop) {
            f.io.restart();
            f.io.poll();
        }
        if (i % 256 == 0) f.drain_tap();
    }
    state.counters["attempts/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void LayerDropsInitial(benchmark::State& state) {
    feed(state, *fixture().bare, fixture().initials, true);
}
void AcceptPathRetries(benchmark::State& state) {
    feed(state, *fixture().server->shared->endpoint(), fixture().initials, true);
}
void LayerDropsValidatedInitial(benchmark::State& state) {
    feed(state, *fixture().bare, fixture().validated, true);
}
void AcceptPathWritesRefusal(benchmark::State& state) {
    feed(state, *fixture().server->shared->endpoint(), fixture().validated, true, /*forget_refusals=*/true);
}
void AcceptPathBoundsFlooder(benchmark::State& state) {
    feed(state, *fixture().server->shared->endpoint(), fixture().validated_again, true);
    fixture().server->admission_state->with_state([&](AdmissionState& s) {
        state.counters["written"] = static_cast<double>(s.refusals().written());
        state.counters["silenced"] = static_cast<double>(s.refusals().silenced());
        return 0;
    });
}

// Admission's own share of a refusal: the checks on a penalized source and on one over its window.
void AdmissionScreensFlooder(benchmark::State& state) {
    AdmissionState admission(AdmissionLimits{});
    const auto now = std::chrono::steady_clock::now();
    const SourceKey penalized = SourceKey::ipv4({11, 0, 0, 1});
    const SourceKey busy = SourceKey::ipv4({11, 0, 0, 2});
    admission.penalize_source(penalized, now);
    for (int i = 0; i < 5; ++i) admission.screen_attempt(busy, now);
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(admission.screen_attempt(flip ? penalized : busy, now));
        flip = !flip;
    }
}

BENCHMARK(AdmissionScreensFlooder);
BENCHMARK(LayerDropsInitial)->Iterations(kAttempts)->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptPathRetries)->Iterations(kAttempts)->Unit(benchmark::kMicrosecond);
BENCHMARK(LayerDropsValidatedInitial)->Iterations(kAttempts)->Unit(benchmark::kMicrosecond);
// Each token validates one attempt: one pass over the fresh ones.
BENCHMARK(AcceptPathWritesRefusal)->Iterations(kAttempts)->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptPathBoundsFlooder)->Iterations(kAttempts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::transport
