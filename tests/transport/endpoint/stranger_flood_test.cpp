// Load: 200 stranger sources hammer the endpoint with new attempts for 10 s of real time (longer, until every
// stranger has knocked three times on average, on a slow machine) while a known peer connects, authenticates with its greeting and is answered, and each stranger hears at most one
// written refusal a second. Real sockets in the test's own network
// namespace; the flood's figures are printed, not timed. The strangers stand for other machines: they run on
// a loop and thread of their own, so that the cost of their own handshakes is not charged to the endpoint's
// loop (sharing one loop on two loaded cores, the strangers' 200 dialling endpoints left it no time to
// answer the known peer within its dial's limit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "p2p/endpoint_builder.hpp"
#include "p2p/harness.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/private_network.hpp"
#include "transport/endpoint/stranger_namespaces.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using qm::testing::HoldsValue;

constexpr auto kFlood = std::chrono::seconds(10);
constexpr auto kFloodLimit = std::chrono::seconds(120);  // the flood ends by then whatever the strangers did
constexpr int kStrangers = 200;
const std::string kGreeting = "hello";
const std::string kAnswer = "welcome";

std::string status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return line.substr(std::string(name).size());
    }
    return "?";
}

p2p::Task<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> establish(std::unique_ptr<p2p::Connecting> c) {
    co_return co_await c->established();
}

struct Tally {
    // Counted by the strangers' thread.
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> connected{0};
    std::atomic<bool> stop{false};
    std::vector<bool> greeted_known;  // per answered greeting on the endpoint's loop: the peer's `known`
};

// A stranger that dials again and again, never greets, and drops whatever it gets.
p2p::Task<void> hammer(std::shared_ptr<p2p::Endpoint> endpoint, p2p::PeerAddr to, Tally* tally) {
    auto executor = co_await asio::this_coro::executor;
    while (!tally->stop) {
        auto connecting = endpoint->connect(to, media_protocol(), p2p::TransportConfig{});
        ++tally->attempts;
        if (!connecting) {
            co_await rt::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        rt::AbortOnDrop<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> handshake(
            rt::spawn(executor, establish(std::move(*connecting))));
        rt::Timer limit(executor);
        limit.arm_after(std::chrono::milliseconds(500));
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(handshake), rt::branch(limit));
        if (picked.index() == 0) {
            ++tally->answered;
            auto& outcome = std::get<0>(picked);
            if (outcome && *outcome) ++tally->connected;
        }
    }
}

// The streamer's part: reads each peer's greeting on its control stream, answers it and marks the peer
// authenticated. Strangers never greet and are closed at their deadline.
p2p::Task<void> greet(std::shared_ptr<TransportEndpoint> server, AcceptedPeer peer, Tally* tally) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = peer.link->connection();
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    auto greeting = co_await stream->recv->read(64);
    if (!greeting || std::string(greeting->begin(), greeting->end()) != kGreeting) co_return;
    server->admission_state->record_authenticated(*peer.link, rt::clock_for(executor)->now());
    (void)co_await stream->send->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(kAnswer.data()), kAnswer.size()));
    (void)stream->send->finish();
    tally->greeted_known.push_back(peer.known);
    co_await connection->closed();
}

p2p::Task<void> serve(std::shared_ptr<TransportEndpoint> server, Tally* tally) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto peer = co_await server->shared->next_accepted();
        if (!peer) co_return;
        rt::spawn_detached(executor, greet(server, std::move(*peer), tally));
    }
}

// Dials as the friend, greets and reads the answer.
p2p::Task<std::string> visit(std::shared_ptr<TransportEndpoint> client, DialTarget target) {
    auto dialled = co_await dial_peer(client->shared, std::move(target));
    if (!dialled) co_return "dial: " + describe(dialled.error());
    auto stream = co_await dialled->handle.link->connection()->open_bi();
    if (!stream) co_return "no stream";
    (void)co_await stream->send->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(kGreeting.data()), kGreeting.size()));
    auto answer = co_await stream->recv->read(64);
    if (!answer) co_return "no answer";
    co_return std::string(answer->begin(), answer->end());
}

TEST(StrangerFlood, KnownPeerStillConnectsAndIsAnsweredWhileTwoHundredSourcesHammer) {
    QM_REQUIRE_FACILITY("network namespaces", testing::enter_private_network(),
                        "run the suite as root: it makes a network namespace of its own");
    asio::io_context io;
    auto bound = run(io, bind_endpoint({}, key_from(1)));
    ASSERT_THAT(bound, HoldsValue());
    auto server = *bound;
    Tally tally;
    rt::AbortOnDrop<void> streamer(rt::spawn(io.get_executor(), serve(server, &tally)));

    DialTarget target;
    for (const auto& local : server->shared->endpoint()->local_addresses()) {
        if (local.address().is_v4())
            target.direct_addresses.emplace_back(asio::ip::make_address(testing::kServerAddress),
                                                 local.port());
    }
    target.remote_key = server->shared->id();

    // The friend visits once and is marked known, as the streamer's forwarding tree would.
    auto client_bound = run(io, bind_endpoint({}, key_from(2)));
    ASSERT_THAT(client_bound, HoldsValue());
    auto client = *client_bound;
    ASSERT_EQ(run(io, visit(client, target)), kAnswer);
    server->admission_state->remember_known_peer(client->shared->id(),
                                                 rt::clock_for(io.get_executor())->now());

    testing::StrangerNamespaces namespaces(kStrangers);
    ASSERT_TRUE(namespaces.made()) << "could not make the strangers' namespaces";
    asio::io_context stranger_io;
    std::vector<std::shared_ptr<p2p::Endpoint>> strangers;
    for (int i = 1; i <= kStrangers; ++i) {
        p2p::P2pResult<std::shared_ptr<p2p::Endpoint>> endpoint = std::unexpected(p2p::P2pError::Bind);
        ASSERT_TRUE(namespaces.inside(i, [&] {
            p2p::EndpointBuilder builder;
            builder.secret_key(key_from(static_cast<std::uint8_t>(i + 2))).protocols({media_protocol()});
            endpoint = builder.bind(stranger_io.get_executor());
        }));
        ASSERT_THAT(endpoint, HoldsValue());
        strangers.push_back(*endpoint);
    }
    p2p::PeerAddr to{server->shared->id(), std::nullopt, {}};
    for (const auto& local : server->shared->endpoint()->local_addresses()) {
        if (local.address().is_v4())
            to.direct_addresses.emplace_back(asio::ip::make_address(testing::kBridgeAddress), local.port());
    }
    std::cout << "peak resident before the flood:" << status_field("VmHWM:") << "\n";

    const auto started = std::chrono::steady_clock::now();
    for (auto& s : strangers) rt::spawn_detached(stranger_io.get_executor(), hammer(s, to, &tally));
    std::thread stranger_thread([&] { stranger_io.run(); });
    std::string during;
    // The flood's phases end on what the strangers did, not on the clock alone: on two loaded cores under the
    // sanitizers the strangers' first round of 200 dials alone outlasted the 10 s.
    const auto flood_for_at_least = [&](std::chrono::steady_clock::duration span,
                                        std::uint64_t attempts) -> p2p::Task<void> {
        while (std::chrono::steady_clock::now() - started < span || tally.attempts < attempts) {
            if (std::chrono::steady_clock::now() - started > kFloodLimit) co_return;
            co_await rt::sleep_for(std::chrono::milliseconds(50));
        }
    };
    auto flood = [&]() -> p2p::Task<bool> {
        // The known peer comes once every stranger is knocking again.
        co_await flood_for_at_least(kFlood / 2, 2 * kStrangers);
        during = co_await visit(client, target);
        co_await flood_for_at_least(kFlood, 3 * kStrangers);
        tally.stop = true;
        co_await rt::sleep_for(std::chrono::milliseconds(600));
        co_return true;
    };
    run(io, flood(), std::chrono::duration_cast<std::chrono::seconds>(kFloodLimit) + std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stranger_io.stop();
    stranger_thread.join();

    const std::uint64_t attempts = tally.attempts, answered = tally.answered, connected = tally.connected;
    std::cout << "attempts: " << attempts << ", answered: " << answered << " ("
              << static_cast<double>(answered) / seconds << " per second), handshakes completed: " << connected
              << "\npeak resident after the flood:" << status_field("VmHWM:") << "\n";
    EXPECT_EQ(during, kAnswer) << "the known peer got through and was answered";
    ASSERT_EQ(tally.greeted_known.size(), 2u);
    EXPECT_TRUE(tally.greeted_known[1]) << "the second visit came as a known peer";
    // Answers are few: a stranger hears one written refusal a second, and its other attempts wait out their
    // half second in silence.
    EXPECT_GT(attempts, static_cast<std::uint64_t>(2 * kStrangers))
        << "every stranger knocked again and again";
    EXPECT_LE(connected, answered / 2) << "most attempts are refused before any handshake";
    server->admission_state->with_state([&](AdmissionState& s) {
        const auto& refusals = s.refusals();
        std::cout << "refusals written: " << refusals.written()
                  << ", answered with silence: " << refusals.silenced() << "\n";
        const auto intervals =
            static_cast<std::uint64_t>(seconds / std::chrono::duration<double>(kRefusalInterval).count()) + 1;
        EXPECT_LE(refusals.written(), kStrangers * intervals)
            << "at most one written refusal per source and interval";
        EXPECT_GT(refusals.silenced(), 0u) << "the strangers knocked faster than that";
        EXPECT_GT(s.per_source_entries(), 10u) << "the strangers came from many sources";
        EXPECT_LE(s.per_source_entries(), kTableCapacity);
        EXPECT_LE(s.records().size(), s.limits().max_concurrent);
        return 0;
    });

    stranger_io.restart();
    for (auto& s : strangers) run(stranger_io, s->close());
    run(io, close_endpoint(*client));
    run(io, close_endpoint(*server));
}

}  // namespace
}  // namespace qm::transport
