// The accept path against the p2p layer's in-memory fake, on a virtual clock: many source addresses,
// held handshakes and a full accept channel, which real sockets cannot set up exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/accept.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/run_until.hpp"
#include "transport/log.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using p2p::testing::settle;
using p2p::testing::Spawned;
using qm::testing::HoldsValue;

using Established = p2p::ConnResult<std::shared_ptr<p2p::Connection>>;

// Taking the Connecting by value moves it into the coroutine frame, so it lives as long as the
// wait on established(). A refused or failed handshake comes back inside the Established value,
// where tests compare it.
p2p::Task<Established> establish(std::unique_ptr<p2p::Connecting> connecting) {
    co_return co_await connecting->established();
}

// Runs a real accept loop on a fake network. serve() binds the server and starts a consumer that
// moves accepted peers into peers_; dial() starts a client attempt without waiting for it. Tests
// then move the clock or settle io_, and compare what the dialler saw with the permits, records
// and refusal counts in admission_state. Everything runs on io_, so nothing progresses between
// those calls.
class AcceptPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is installed before the network and the endpoint exist, so that limits started
        // later on io_ are measured in virtual time.
        clock_ = std::make_shared<rt::VirtualClock>();
        rt::install_clock(io_, clock_);
        net_ = p2p::FakeNetwork::create(io_.get_executor());
    }
    void TearDown() override {
        // The consumer goes first: its coroutine holds the server and a raw pointer to peers_. The
        // endpoint is then closed while io_ can still run, and the last settle lets the ending
        // tasks finish before the members they use are destroyed.
        consumer_.reset();
        if (server_) run(io_, close_endpoint(*server_));
        clients_.clear();
        server_.reset();
        settle(io_, std::chrono::milliseconds(50));
    }

    // With `consume` false nobody calls next_accepted(), so accepted peers stay in the channel and
    // a test can fill it. The result goes to server_ because a fatal assertion needs a function
    // that returns void.
    void serve(EndpointConfig config = {}, bool consume = true) {
        // The binder captures its own shared pointer to the network instead of `this`, so it does
        // not depend on the fixture's address.
        auto net = net_;
        auto bound =
            run(io_, bind_endpoint(std::move(config), key_from(1), [net](p2p::EndpointOptions options) {
                    return net->bind(std::move(options));
                }));
        ASSERT_THAT(bound, HoldsValue());
        server_ = *bound;
        if (consume) consumer_.emplace(rt::spawn(io_.get_executor(), take_peers(server_, &peers_)));
    }
    // Both arguments are copied into the coroutine frame: the shared pointer keeps the server
    // alive while the loop waits, but the vector is only pointed to and has to outlive the task.
    static p2p::Task<void> take_peers(std::shared_ptr<TransportEndpoint> server,
                                      std::vector<AcceptedPeer>* peers) {
        for (;;) {
            auto peer = co_await server->shared->next_accepted();
            // An empty result means no more peers will come, and is the loop's normal way out.
            if (!peer) co_return;
            peers->push_back(std::move(*peer));
        }
    }
    // A dialler with key `key` at source address `address` (a port of its own).
    std::shared_ptr<Spawned<Established>> dial(std::uint8_t key, const char* address) {
        p2p::EndpointOptions options;
        options.secret_key = key_from(key);
        options.protocols = {media_protocol()};
        options.bind_addresses = {p2p::SocketAddr(asio::ip::make_address(address), next_port_++)};
        auto client = net_->bind(std::move(options));
        EXPECT_THAT(client, HoldsValue());
        // The caller gets only the attempt, so the endpoint behind it is kept here until TearDown.
        clients_.push_back(*client);
        p2p::PeerAddr to{server_->shared->id(), std::nullopt, server_->shared->endpoint()->local_addresses()};
        auto connecting = (*client)->connect(to, media_protocol(), p2p::TransportConfig{});
        EXPECT_THAT(connecting, HoldsValue());
        return std::make_shared<Spawned<Established>>(io_, establish(std::move(*connecting)));
    }
    // Stands in for a completed authentication: it writes the result straight into the admission
    // state at the current virtual time, with no exchange over the link.
    void authenticate(const AcceptedPeer& peer) {
        server_->admission_state->record_authenticated(*peer.link, clock_->now());
    }

    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<p2p::FakeNetwork> net_;
    std::shared_ptr<TransportEndpoint> server_;
    std::vector<std::shared_ptr<p2p::Endpoint>> clients_;
    std::vector<AcceptedPeer> peers_;
    // Declared after peers_ and server_, so that it is destroyed before them even if TearDown did
    // not reset it.
    std::optional<rt::AbortOnDrop<void>> consumer_;
    std::uint16_t next_port_{4000};
};

// A refusal made before the handshake completes reaches the dialler as a connection close. Peers
// turned away after the handshake see an application close with code 7 instead.
const p2p::ConnectionError kRefused{p2p::CloseKind::ConnectionClosed, 0x2};

TEST_F(AcceptPathTest, StalledHandshakeReturnsItsPermitAndIsLoggedAtTheLimit) {
    serve();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // Name, level and message only: without a time stamp the whole log can be compared as one
    // exact string.
    sink->set_pattern("%n %l %v");
    auto logger = transport_logger(std::string(kAcceptLogTarget));
    logger->sinks().push_back(sink);
    // The logger is looked up by name and outlives this test, so its level is saved here and put
    // back at the end.
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);

    net_->hold_handshakes(true);
    const auto started = clock_->now();
    auto attempt = dial(2, "11.0.0.2");
    // One millisecond before the limit the permit is still out (8 - 1 = 7); at exactly 3 s it is
    // back. The pair of checks pins the limit to the millisecond, which only a virtual clock
    // allows.
    testing::run_until(io_, *clock_, started + 3s - 1ms);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 7u)
        << "the handshake holds a permit";
    testing::run_until(io_, *clock_, started + 3s);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 8u);
    EXPECT_EQ(log.str(), "transport::endpoint::accept debug pre-auth handshake failed or timed out\n");
    EXPECT_TRUE(peers_.empty());
    EXPECT_TRUE(server_->admission_state->with_state([](AdmissionState& s) { return s.records().empty(); }));

    // The sink writes into the local stream `log`, so it has to leave the shared logger before the
    // stream goes out of scope.
    std::erase(logger->sinks(), sink);
    logger->set_level(level);
    net_->hold_handshakes(false);
}

TEST_F(AcceptPathTest, AnAdmissionHandshakeLimitBelowTheQuicOneEndsTheHandshakeSooner) {
    EndpointConfig config;
    // Of the two limits the shorter one ends the handshake: the permit count is 7 at 999 ms and 8
    // again at 1 s, two seconds before the QUIC limit.
    config.admission.handshake_timeout = 1s;  // the QUIC limit stays at 3 s
    serve(config);
    net_->hold_handshakes(true);
    const auto started = clock_->now();
    auto attempt = dial(2, "11.0.0.2");
    testing::run_until(io_, *clock_, started + 1s - 1ms);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 7u);
    testing::run_until(io_, *clock_, started + 1s);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 8u);
    net_->hold_handshakes(false);
}

TEST_F(AcceptPathTest, RevokedStrangerIsClosedWithCode7AndAFullAcceptChannelRefusesTheNewcomer) {
    EndpointConfig config;
    // One connection at a time and nothing set aside for known sources, so the two strangers
    // compete for the same single place.
    config.admission.max_concurrent = 1;
    config.admission.reserved_known = 0;
    serve(config, /*consume=*/false);  // a streamer that never takes its peers: the channel (1 place) fills
    auto first = dial(2, "11.0.0.2");
    settle(io_, std::chrono::milliseconds(10));
    // Three separate facts: the attempt finished, it left a result, and that result is a
    // connection and not an error. The double dereference further down relies on all three.
    ASSERT_TRUE(first->done() && first->result() && *first->result());

    testing::run_until(io_, *clock_, clock_->now() + 1s);  // the first stranger has had its second
    // The second stranger displaces the first, whose link is revoked. The first peer's entry still
    // sits in the channel, though, so the newcomer cannot be queued and is closed as well. Both
    // handshakes succeeded, which is why the closes show up as error() on the connections and not
    // as failed dials.
    auto second = dial(3, "11.0.0.3");
    settle(io_, std::chrono::milliseconds(10));
    ASSERT_TRUE(second->done() && second->result() && *second->result());
    const auto& first_connection = **first->result();
    const auto& second_connection = **second->result();
    EXPECT_EQ(first_connection->error(),
              std::optional(p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 7}))
        << "revoked for the newer connection";
    EXPECT_EQ(second_connection->error(),
              std::optional(p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 7}))
        << "the accept channel was full";
    // The refused newcomer's link is gone, and its record with it.
    EXPECT_TRUE(server_->admission_state->with_state([](AdmissionState& s) { return s.records().empty(); }));
}

TEST_F(AcceptPathTest, KnownSourceTakesTheKnownPoolWhenStrangersHoldTheOpenOne) {
    serve();
    auto friend_first = dial(2, "11.0.0.2");
    settle(io_, std::chrono::milliseconds(10));
    ASSERT_EQ(peers_.size(), 1u);
    authenticate(peers_.front());
    server_->admission_state->remember_known_peer(peers_.front().link->remote(), clock_->now());

    // Held from here on, so that the friend's first handshake could finish while each stranger's
    // keeps its permit.
    net_->hold_handshakes(true);
    std::vector<std::shared_ptr<Spawned<Established>>> strangers;
    for (int i = 0; i < 8; ++i)
        strangers.push_back(
            dial(static_cast<std::uint8_t>(10 + i), ("11.0.1." + std::to_string(i + 1)).c_str()));
    settle(io_, std::chrono::milliseconds(10));
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 0u);

    auto refused = dial(30, "11.0.2.1");
    // The friend comes back on a new port and is still recognised, so the port plays no part in
    // being known. Its handshake takes the known pool from 8 to 7.
    auto friend_again = dial(2, "11.0.0.2");
    settle(io_, std::chrono::milliseconds(10));
    ASSERT_TRUE(refused->done() && refused->result());
    EXPECT_EQ(*refused->result(), Established(std::unexpected(kRefused))) << "a stranger finds no permit";
    EXPECT_FALSE(friend_again->done()) << "the friend's handshake runs on a known-pool permit";
    EXPECT_EQ(server_->admission_state->known_pool().available_permits(), 7u);

    net_->hold_handshakes(false);
    settle(io_, std::chrono::milliseconds(10));
    ASSERT_TRUE(friend_again->done() && friend_again->result() && *friend_again->result());
    // The search skips the first entry, the friend's connection from before it was known.
    auto known =
        std::find_if(peers_.begin() + 1, peers_.end(), [](const AcceptedPeer& p) { return p.known; });
    ASSERT_NE(known, peers_.end());
    EXPECT_EQ(known->source, SourceKey::ipv4({11, 0, 0, 2}));
    // Permits cover the handshake, not the connection: both pools are full again although peers_
    // still holds the accepted peers.
    EXPECT_EQ(server_->admission_state->known_pool().available_permits(), 8u);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 8u);
}

TEST_F(AcceptPathTest, FloodFromOneSourceIsRefusedWhileAFriendStillConnects) {
    serve();
    auto friend_first = dial(2, "11.0.0.2");
    settle(io_, std::chrono::milliseconds(10));
    ASSERT_EQ(peers_.size(), 1u);
    authenticate(peers_.front());
    server_->admission_state->remember_known_peer(peers_.front().link->remote(), clock_->now());

    // One stranger source, many keys, hammering within one window; and many strangers in one /48.
    std::vector<std::shared_ptr<Spawned<Established>>> flood;
    // The attempts arrive as a stream the loop keeps up with (the layer drops attempts beyond its pending
    // queue unseen, whoever sent them).
    for (int i = 0; i < 40; ++i) {
        // Keys 40 to 79 share one address, so a limit counted per key would let them all through;
        // the source address is what has to stop them.
        flood.push_back(dial(static_cast<std::uint8_t>(40 + i), "11.0.9.9"));
        p2p::testing::drain(io_);
    }
    for (int i = 0; i < 40; ++i) {
        // Keys 100 to 139 each get an address of their own, from 2a00:0:1:0::1 to 2a00:0:1:39::1.
        // They share the first 48 bits and are counted together.
        flood.push_back(
            dial(static_cast<std::uint8_t>(100 + i), ("2a00:0:1:" + std::to_string(i) + "::1").c_str()));
        p2p::testing::drain(io_);
    }
    // Dialled last, after 80 stranger attempts, so the flood has already used up what strangers
    // may take.
    auto friend_again = dial(2, "11.0.0.2");
    settle(io_, std::chrono::milliseconds(50));
    ASSERT_TRUE(friend_again->done() && friend_again->result() && *friend_again->result());
    const auto admitted_strangers =
        std::count_if(peers_.begin(), peers_.end(), [](const AcceptedPeer& p) { return !p.known; });
    EXPECT_LE(admitted_strangers, 1 + 10) << "the first friend connection, then at most the global window";
    // Refused: the source and the /48 each hear one written refusal; the rest of their attempts get silence.
    int refused = 0;
    int unanswered = 0;
    for (auto& attempt : flood) {
        // Each condition adds 0 or 1. A refused dial has finished with an error; a silenced one
        // never finishes, and an admitted one counts in neither sum.
        refused += attempt->done() && attempt->result() && !*attempt->result();
        unanswered += !attempt->done();
    }
    // At most 10 of the 80 attempts may be admitted, so at least 70 must have been refused or left
    // waiting.
    EXPECT_GE(refused + unanswered, 80 - 10);
    // Both counters are read in one call, so they describe the same moment. They are then matched
    // with what the diallers saw: one written refusal for the single address and one for the /48
    // make 2.
    const auto [written, silenced] = server_->admission_state->with_state([](AdmissionState& s) {
        return std::pair{s.refusals().written(), s.refusals().silenced()};
    });
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(static_cast<std::uint64_t>(refused), written);
    EXPECT_EQ(static_cast<std::uint64_t>(unanswered), silenced);
    // The flood used 41 different addresses, yet the table may not grow by one entry for each of
    // them.
    EXPECT_LE(server_->admission_state->with_state([](AdmissionState& s) { return s.per_source_entries(); }),
              12u);
    // The in-memory layer keeps a silenced attempt waiting for good: its dialler gives up, so that no dial is
    // left waiting when the test ends.
    for (auto& attempt : flood) {
        if (!attempt->done()) attempt->cancel();
    }
    settle(io_, std::chrono::milliseconds(10));
    for (auto& attempt : flood) EXPECT_TRUE(attempt->done());
}

}  // namespace
}  // namespace qm::transport
