// Bind, dial, accept and close between real endpoints on real sockets, in the test's own network
// namespace, on a virtual clock (time moves only when the loop is idle).
#include "transport/endpoint/endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"  // tests/p2p
#include "support/expected_matchers.hpp"
#include "transport/endpoint/accept.hpp"
#include "transport/endpoint/private_network.hpp"
#include "transport/endpoint/run_until.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using p2p::testing::settle;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;

// The streamer's side of the accept channel: takes every peer at once, and marks it authenticated (as its
// peer control task would after a valid Hello) when asked to.
struct StreamerDouble {
    // Kept in the order in which next_accepted handed them out, so front() is the peer accepted
    // first.
    std::vector<AcceptedPeer> peers;
    bool authenticate{true};
};

// Drains the accept channel until next_accepted yields nothing, then ends. Both pointers are taken
// by value, so the coroutine frame keeps the endpoint and the double alive while it is suspended,
// also after the fixture has dropped its own copies.
p2p::Task<void> consume(std::shared_ptr<TransportEndpoint> endpoint, std::shared_ptr<StreamerDouble> streamer) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto peer = co_await endpoint->shared->next_accepted();
        if (!peer) co_return;
        if (streamer->authenticate) {
            // Has to come before the move below, which takes the link out of peer. The time is
            // read from the clock installed on the loop, so the authentication is stamped in
            // virtual time.
            endpoint->admission_state->record_authenticated(*peer->link, rt::clock_for(executor)->now());
        }
        streamer->peers.push_back(std::move(*peer));
    }
}

class EndpointTest : public ::testing::Test {
  protected:
    // The namespace comes first, because a socket stays in the network namespace it was created
    // in. The clock is installed before a test binds its first endpoint, so that timers started by
    // the endpoint run on virtual time.
    void SetUp() override {
        QM_REQUIRE_FACILITY("network namespaces", testing::enter_private_network(),
                            "run the suite as root: it makes a network namespace of its own");
        clock_ = std::make_shared<rt::VirtualClock>();
        rt::install_clock(io_, clock_);
    }
    // The order matters: the consumers are dropped first, then each endpoint is closed while the
    // loop can still run, and only then are the pointers released. The last settle lets leftover
    // tasks finish before io_ is destroyed. A test may have closed its server already, so
    // close_endpoint gets a second call on that endpoint here.
    void TearDown() override {
        consumers_.clear();
        for (auto& endpoint : endpoints_) run(io_, close_endpoint(*endpoint));
        streamer_.reset();
        endpoints_.clear();
        settle(io_, std::chrono::milliseconds(100));
    }

    // Binds on the real network under the key made from one byte; different bytes stand for
    // different peers. A failed bind is recorded as a test failure and gives nullptr, and only
    // bound endpoints enter endpoints_ for TearDown to close.
    std::shared_ptr<TransportEndpoint> bind(std::uint8_t key, EndpointConfig config = {}) {
        auto bound = run(io_, bind_endpoint(std::move(config), key_from(key)));
        EXPECT_THAT(bound, HoldsValue());
        if (!bound) return nullptr;
        endpoints_.push_back(*bound);
        return *bound;
    }
    // The server, with a streamer double on its accept channel.
    std::shared_ptr<TransportEndpoint> serve(std::uint8_t key, bool authenticate, EndpointConfig config = {}) {
        // The double must exist and have its flag set before consume is spawned, because the
        // coroutine gets its own copy of the pointer. A second call in one test would replace
        // streamer_ and leave the first server's peers out of reach, so each test serves once.
        auto server = bind(key, std::move(config));
        streamer_ = std::make_shared<StreamerDouble>();
        streamer_->authenticate = authenticate;
        consumers_.emplace_back(rt::spawn(io_.get_executor(), consume(server, streamer_)));
        return server;
    }
    void run_until(rt::Instant t) { testing::run_until(io_, *clock_, t); }
    DialTarget target_of(const TransportEndpoint& server, std::optional<p2p::PeerId> key = {}) {
        DialTarget target;
        for (const auto& local : server.shared->endpoint()->local_addresses()) {
            if (local.address().is_v4()) {
                target.direct_addresses.emplace_back(asio::ip::make_address(testing::kServerAddress), local.port());
            }
        }
        target.remote_key = key.value_or(server.shared->id());
        return target;
    }

    // Declared first and so destroyed last: the endpoints and consumer tasks below still refer to
    // this loop when they go.
    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::vector<std::shared_ptr<TransportEndpoint>> endpoints_;
    std::vector<rt::AbortOnDrop<void>> consumers_;
    std::shared_ptr<StreamerDouble> streamer_;
};

TEST_F(EndpointTest, DialledPeerReachesTheStreamerAndStaysAfterAuthenticating) {
    auto server = serve(1, /*authenticate=*/true);
    auto client = bind(2);
    auto dialled = run(io_, dial_peer(client->shared, target_of(*server)));
    ASSERT_THAT(dialled, HoldsValue());
    // The dial returns when the client's side is ready. The server may still have to pass the peer
    // through its accept channel to consume, which needs more turns of the loop.
    settle(io_, std::chrono::milliseconds(50));
    ASSERT_EQ(streamer_->peers.size(), 1u);
    // A reference into the vector, valid only while no further peer is pushed. This test dials
    // once, so it holds to the end.
    const AcceptedPeer& peer = streamer_->peers.front();
    EXPECT_EQ(peer.link->remote(), client->shared->id());
    EXPECT_FALSE(peer.known);
    EXPECT_EQ(peer.source, SourceKey::ipv4({11, 0, 0, 1}));
    EXPECT_FALSE(dialled->handle.link->relayed());
    EXPECT_EQ(dialled->handle.link->frame_receive_limit(), std::optional<std::chrono::nanoseconds>(1s));
    EXPECT_TRUE(server->admission_state->with_state([](AdmissionState& s) { return s.records().empty(); }))
        << "an authenticated peer no longer holds an admission place";

    // An unauthenticated peer is closed 5 s after accepted_at, as the next test shows, so 6 s is a
    // full second past the point where this one would have been lost.
    run_until(peer.accepted_at + 6s);
    EXPECT_FALSE(peer.link->connection()->error()) << "authenticated in time: not closed at the deadline";

    // Releasing the dialler's guard closes with code 0, even while its handle is still held.
    dialled->guard.release();
    settle(io_, std::chrono::milliseconds(100));
    // The dialler's own record holds kCloseReleased, while the server sees an application close
    // with 0; the settle above gives the close time to cross.
    EXPECT_EQ(dialled->handle.close_reason->code(), std::optional<std::uint32_t>(kCloseReleased));
    EXPECT_EQ(peer.link->connection()->error(),
              std::optional(p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 0}));
}

TEST_F(EndpointTest, PeerThatNeverAuthenticatesIsClosedWithCode5AtItsDeadline) {
    auto server = serve(1, /*authenticate=*/false);
    auto client = bind(2);
    auto dialled = run(io_, dial_peer(client->shared, target_of(*server)));
    ASSERT_THAT(dialled, HoldsValue());
    settle(io_, std::chrono::milliseconds(20));
    ASSERT_EQ(streamer_->peers.size(), 1u);
    // Counted from the server's accept stamp and not from the dial. The two checks below sit 1 ms
    // before it and exactly on it, so a deadline that came early would fail the first and one that
    // came late the second.
    const auto deadline = streamer_->peers.front().accepted_at + 5s;
    const auto& client_connection = dialled->handle.link->connection();

    run_until(deadline - 1ms);
    EXPECT_FALSE(client_connection->error()) << "still open just before the deadline";
    run_until(deadline);
    // The server's timer fires at the deadline, but the client learns of it only once the close
    // has travelled over the socket.
    settle(io_, std::chrono::milliseconds(20));
    EXPECT_EQ(client_connection->error(), std::optional(p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 5}));
    EXPECT_EQ(streamer_->peers.front().close_reason->code(), std::optional<std::uint32_t>(kCloseNotAuthenticated));
}

TEST_F(EndpointTest, DialUnderAnotherKeyFailsWithPeerMismatchAndAdmitsNothing) {
    auto server = serve(1, true);
    auto client = bind(2);
    // The address is the real server's, which holds key 1, but the target names the public key of
    // key 3. The connection reaches a live endpoint and fails on identity alone.
    auto dialled = run(io_, dial_peer(client->shared, target_of(*server, key_from(3).public_key())));
    EXPECT_THAT(dialled, HoldsError(Field(&TransportError::kind, TransportErrorKind::PeerMismatch)));
    // The server gets time to finish with the failed attempt before its permits are counted. The
    // wait is virtual.
    settle(io_, std::chrono::milliseconds(3500));
    EXPECT_TRUE(streamer_->peers.empty());
    EXPECT_EQ(server->admission_state->open_pool().available_permits(), 8u) << "the permit went back";
}

TEST_F(EndpointTest, SixthAttemptOfOneSourceWithinTheWindowIsRefused) {
    // The peers authenticate and so give back their admission places. What remains against the
    // sixth dial is the count of attempts from 11.0.0.1.
    auto server = serve(1, true);
    for (std::uint8_t i = 0; i < 5; ++i) {
        auto client = bind(10 + i);  // a new key each time: one endpoint id may connect 3 times a window
        EXPECT_THAT(run(io_, dial_peer(client->shared, target_of(*server))), HoldsValue()) << int(i);
    }
    // Key 20 has not connected before, so the limit per endpoint id cannot be what refuses it.
    auto sixth = bind(20);
    auto refused = run(io_, dial_peer(sixth->shared, target_of(*server)));
    // The refusal is the QUIC layer's CONNECTION_REFUSED (0x2), a transport close by the peer: a refusal,
    // not a wrong peer, so that the watch dials again.
    EXPECT_THAT(refused, HoldsError(TransportError::refused(0x2)));
    settle(io_, std::chrono::milliseconds(50));
    EXPECT_EQ(streamer_->peers.size(), 5u);

    // Once the first stamp is one window old, the source may try again.
    const auto first = streamer_->peers.front().accepted_at;
    // The window is 10 s and its end counts as outside: at exactly first + 10s the oldest of the
    // five stamps no longer counts, which leaves room for one more attempt.
    run_until(first + 10s);
    auto later = bind(21);
    auto again = run(io_, dial_peer(later->shared, target_of(*server)));
    EXPECT_THAT(again, HoldsValue()) << (again ? std::string() : describe(again.error()));
}

TEST_F(EndpointTest, CloseEndsEveryConnectionWithCode0WithinItsLimit) {
    auto server = serve(1, true);
    auto client = bind(2);
    auto dialled = run(io_, dial_peer(client->shared, target_of(*server)));
    ASSERT_THAT(dialled, HoldsValue());
    const auto started = clock_->now();
    // Awaited on the virtual clock, so the limit below measures time the close spent waiting on
    // timers, not the speed of the machine.
    run(io_, close_endpoint(*server));
    EXPECT_LE(clock_->now() - started, 1s);
    settle(io_, std::chrono::milliseconds(50));
    EXPECT_EQ(dialled->handle.link->connection()->error(),
              std::optional(p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 0}));
    EXPECT_TRUE(server->accept_task.is_finished());
}

}  // namespace
}  // namespace qm::transport
