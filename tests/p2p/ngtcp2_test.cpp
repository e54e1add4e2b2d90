// What only the real implementation can show: TLS raw-key identity and ALPN checks, UDP on loopback
// (IPv4 and IPv6), hostile input, the window controller's cap and pacing, and key logging kept off.

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "p2p/endpoint_fuzzing.hpp"
#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "support/facility.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;

using namespace asio::experimental::awaitable_operators;

class Ngtcp2Test : public ::testing::Test {
  protected:
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, std::vector<Bytes> protocols = {kAlpn},
                                       TransportConfig config = {}) {
        return harness_->endpoint(key, std::move(protocols), config);
    }
    asio::io_context& io() { return harness_->io(); }

    std::pair<AttemptResult, AttemptResult> attempt(Endpoint& client, Endpoint& server, const PeerId& dialled,
                                                    const Bytes& alpn) {
        return testing::attempt(*harness_, client, server, dialled, alpn);
    }

    std::unique_ptr<Harness> harness_ = make_real_harness();
};

TEST_F(Ngtcp2Test, ServerPicksTheOneProtocolBothSpeak) {
    auto server = endpoint(1, {bytes_of("other/1"), kAlpn});
    auto client = endpoint(2);
    auto [c, s] = attempt(*client, *server, server->id(), kAlpn);
    ASSERT_TRUE(c && s);
    EXPECT_EQ((*s)->alpn(), kAlpn);
}

TEST_F(Ngtcp2Test, IgnoredAttemptSendsNothingAndComesBackOnRetransmission) {
    auto server = endpoint(1);
    auto client = endpoint(2);
    auto connecting = client->connect({server->id(), std::nullopt, server->local_addresses()}, kAlpn, {});
    ASSERT_TRUE(connecting);
    auto test = [&]() -> Task<bool> {
        auto first = co_await server->accept_next();
        first->ignore();
        // The client hears nothing, so it sends its Initial again, which is a new attempt.
        auto second = co_await server->accept_next();
        auto accepted = second->accept({});
        auto [c, s] = co_await ((*connecting)->established() && (*accepted)->established());
        co_return c&& s;
    };
    EXPECT_TRUE(run(io(), test()));
}

TEST_F(Ngtcp2Test, AbandonedDialLeavesThePeerUnconnected) {
    harness_->use_virtual_clock();
    auto server = endpoint(1);
    auto client = endpoint(2);
    auto connecting = client->connect({server->id(), std::nullopt, server->local_addresses()}, kAlpn, {});
    auto incoming = run(io(), server->accept_next());
    connecting->reset();  // dropped before the answer
    auto accepted = incoming->accept({});
    ASSERT_TRUE(accepted);
    // The server's Initials that still reach the dialler are not taken for attempts to connect to it.
    Spawned<std::unique_ptr<Incoming>> stray(io(), client->accept_next());
    Spawned<AttemptResult> established(io(), (*accepted)->established());
    // A second of retransmissions on an idle machine: the handshake never completes.
    settle(io(), std::chrono::milliseconds(1000));
    EXPECT_TRUE(!established.done() || (established.result() && !*established.result()));
    EXPECT_FALSE(stray.done());
}

TEST_F(Ngtcp2Test, ConnectsOverIpv6Loopback) {
    EndpointBuilder server_builder, client_builder;
    server_builder.secret_key(key_from(1)).protocols({kAlpn});
    client_builder.secret_key(key_from(2)).protocols({kAlpn});
    ASSERT_TRUE(server_builder.add_bind_address(SocketAddr(asio::ip::address_v6::loopback(), 0)));
    ASSERT_TRUE(client_builder.add_bind_address(SocketAddr(asio::ip::address_v6::loopback(), 0)));
    auto server = server_builder.bind(io().get_executor());
    auto client = client_builder.bind(io().get_executor());
    QM_REQUIRE_FACILITY("an IPv6 loopback address", server && client, "enable IPv6 on lo (::1)");
    auto [c, s] = attempt(**client, **server, (*server)->id(), kAlpn);
    ASSERT_TRUE(c && s);
    EXPECT_TRUE((*c)->paths().paths[0].remote.address().is_v6());
}

TEST_F(Ngtcp2Test, DefaultBindHasBothFamiliesAndListsInterfaceAddresses) {
    EndpointBuilder builder;
    builder.secret_key(key_from(1)).protocols({kAlpn});
    auto bound = builder.bind(io().get_executor());
    ASSERT_TRUE(bound);
    auto local = (*bound)->local_addresses();
    ASSERT_GE(local.size(), 1u);
    EXPECT_TRUE(local[0].address().is_v4());
    EXPECT_NE(local[0].port(), 0);
    auto addresses = (*bound)->current_addresses();
    SocketAddr loopback(asio::ip::address_v4::loopback(), local[0].port());
    EXPECT_NE(std::find(addresses.direct.begin(), addresses.direct.end(), loopback), addresses.direct.end());
    EXPECT_TRUE(std::is_sorted(addresses.direct.begin(), addresses.direct.end(),
                               [](auto& a, auto& b) { return a.address().is_v4() && !b.address().is_v4(); }));
    run(io(), (*bound)->close());
    EXPECT_FALSE(run(io(), (*bound)->addresses_changed()));  // a closed endpoint reports no more changes
}

TEST_F(Ngtcp2Test, BuilderRefusesMissingKeyProtocolsAndScopedBinds) {
    EndpointBuilder no_key;
    no_key.protocols({kAlpn});
    EXPECT_THAT(no_key.bind(io().get_executor()), HoldsError(P2pError::InvalidKey));
    EndpointBuilder no_protocols;
    no_protocols.secret_key(key_from(1));
    EXPECT_THAT(no_protocols.bind(io().get_executor()), HoldsError(P2pError::InvalidConfig));
    EndpointBuilder scoped;
    EXPECT_THAT(scoped.add_bind_address(SocketAddr(asio::ip::make_address_v6("fe80::1%1"), 0)),
                HoldsError(P2pError::SocketAddress));
}

TEST_F(Ngtcp2Test, MalformedDatagramsAreDroppedAndTheEndpointKeepsWorking) {
    auto server = endpoint(1);
    SocketAddr from(asio::ip::address_v4::loopback(), 9);  // discard port: any answer goes nowhere
    std::mt19937 random(42);
    for (int i = 0; i < 2000; ++i) {
        Bytes junk(random() % 1500);
        for (auto& b : junk) b = static_cast<std::uint8_t>(random());
        if (i % 3 == 0 && !junk.empty()) junk[0] |= 0xc0;                                 // long header forms
        if (i % 7 == 0 && junk.size() > 5) junk[1] = junk[2] = junk[3] = 0, junk[4] = 1;  // version 1
        inject_datagram(*server, junk, from);
    }
    drain(io());
    auto client = endpoint(2);
    auto [c, s] = attempt(*client, *server, server->id(), kAlpn);
    EXPECT_TRUE(c && s);
}

TEST_F(Ngtcp2Test, UnknownVersionGetsVersionNegotiationOnlyAtFullSize) {
    auto server = endpoint(1);
    asio::ip::udp::socket raw(io(), SocketAddr(asio::ip::address_v4::loopback(), 0));
    auto packet = [](std::size_t size, std::uint8_t scid_byte) {
        Bytes p(size, 0);
        p[0] = 0xc0;
        p[1] = 0x1a, p[2] = 0x2a, p[3] = 0x3a, p[4] = 0x4a;  // a version nobody speaks
        p[5] = 8;
        for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<std::uint8_t>(i + 1);
        p[14] = 8;
        for (int i = 0; i < 8; ++i) p[15 + i] = scid_byte;
        return p;
    };
    auto reply = run(io(), [&]() -> Task<Bytes> {
        // The short probe first: were it answered, its reply (to source id 0x11…) would arrive first.
        co_await raw.async_send_to(asio::buffer(packet(300, 0x11)), server->local_addresses().front(),
                                   asio::use_awaitable);
        co_await raw.async_send_to(asio::buffer(packet(1200, 0x22)), server->local_addresses().front(),
                                   asio::use_awaitable);
        Bytes reply(2048);
        SocketAddr from;
        reply.resize(co_await raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable));
        co_return reply;
    }());
    ASSERT_GE(reply.size(), 7u + 16u + 4u);
    EXPECT_EQ(reply[0] & 0x80, 0x80);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), (Bytes{0, 0, 0, 0}));  // version negotiation
    EXPECT_EQ(reply[5], 8);
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 14), Bytes(8, 0x22));  // answers the full-size probe
    EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{0, 0, 0, 1}));      // offers QUIC v1
}

// A client Initial's header (version 1, 8-byte ids, no token) padded to 1200 bytes; the payload is noise,
// which is all an attempt needs before anyone answers it.
Bytes fake_initial(std::uint32_t n) {
    Bytes p(1200, 0x5c);
    std::size_t i = 0;
    p[i++] = 0xc3;
    for (std::uint8_t b : {0, 0, 0, 1}) p[i++] = b;
    p[i++] = 8;
    for (int k = 0; k < 8; ++k) p[i++] = static_cast<std::uint8_t>(n >> (k % 4 * 8));
    p[i++] = 8;
    for (int k = 0; k < 8; ++k) p[i++] = 0x33;
    p[i++] = 0;  // no token
    std::size_t rest = p.size() - i - 2;
    p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
    p[i++] = static_cast<std::uint8_t>(rest & 0xff);
    return p;
}

TEST_F(Ngtcp2Test, InitialFloodIsBoundedByThePendingAttemptLimit) {
    harness_->use_virtual_clock();
    auto server = endpoint(1);
    SocketAddr from(asio::ip::address_v4::loopback(), 9);  // discard port: refusals go nowhere
    // How many attempts wait: taken one by one until the next accept stays waiting once the loop settled.
    auto queued = [&](Endpoint& endpoint) {
        int taken = 0;
        for (;;) {
            Spawned<std::unique_ptr<Incoming>> next(io(), endpoint.accept_next());
            settle(io());
            if (!next.done()) {
                next.cancel();
                settle(io());
                return taken;
            }
            ++taken;
        }
    };
    for (std::uint32_t n = 0; n < 100; ++n) inject_datagram(*server, fake_initial(n), from);
    EXPECT_EQ(queued(*server), 64);
    // A retransmitted Initial of an attempt still waiting is the same attempt.
    for (std::uint32_t n = 0; n < 10; ++n) {
        inject_datagram(*server, fake_initial(1000 + n), from);
        inject_datagram(*server, fake_initial(1000 + n), from);
    }
    EXPECT_EQ(queued(*server), 10);
}

// The fuzz target's reset: an attempt left waiting is refused and forgotten, so the same Initial is a new
// attempt again, from wherever it comes, on the same socket.
TEST_F(Ngtcp2Test, ForgettingPeersMakesTheEndpointAnswerAsFreshlyBound) {
    harness_->use_virtual_clock();
    auto server = endpoint(1);
    const auto addresses = server->local_addresses();
    const SocketAddr discard(asio::ip::address_v4::loopback(), 9);  // answers go nowhere
    const SocketAddr other(asio::ip::address_v4::loopback(), 13);
    // The next attempt, or null when none arrives once the loop settled.
    auto next_attempt = [&]() -> std::unique_ptr<Incoming> {
        Spawned<std::unique_ptr<Incoming>> next(io(), server->accept_next());
        settle(io());
        if (next.done() && next.result()) return std::move(*next.result());
        next.cancel();
        settle(io());
        return nullptr;
    };

    inject_datagram(*server, fake_initial(7), discard);  // left waiting
    EXPECT_TRUE(fuzzing::forget_peers(*server));
    inject_datagram(*server, fake_initial(7), other);
    auto fresh = next_attempt();
    ASSERT_TRUE(fresh);
    const auto remote = fresh->remote();
    ASSERT_TRUE(std::holds_alternative<SocketAddr>(remote));
    EXPECT_EQ(std::get<SocketAddr>(remote), other);
    fresh->ignore();
    EXPECT_FALSE(next_attempt());

    EXPECT_EQ(server->local_addresses(), addresses);
}

TEST_F(Ngtcp2Test, DatagramReceiveQueueStaysBounded) {
    harness_->use_virtual_clock();  // pacing and acknowledgement timers move only as the loop settles
    TransportConfig small;
    small.datagram_receive_buffer = 11'000;  // ten datagrams of 1100 bytes
    auto pair = connect_pair(*harness_, {}, small);
    ASSERT_TRUE(pair.client && pair.server);
    for (int i = 0; i < 200; ++i) {
        Bytes payload(1100, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(std::move(payload))));
    }
    // Nobody reads until everything arrived; then only the newest ten are left.
    settle(io());
    ASSERT_EQ(pair.server->stats().datagrams_received, 200u);
    auto last = run(io(), [&]() -> Task<int> {
        int n = 0, value = -1;
        for (; n < 10; ++n) value = (*co_await pair.server->recv_datagram())[0];
        co_return value;
    }());
    EXPECT_EQ(last, 199);
    EXPECT_EQ(pair.server->stats().datagrams_receive_dropped, 190u);
}

class FixedWindow final : public WindowController {
  public:
    FixedWindow(std::uint64_t window, std::optional<std::uint64_t> rate) : window_(window), rate_(rate) {}
    void on_ack(std::chrono::nanoseconds rtt) override { last_rtt = rtt; }
    void on_ack_batch_end() override { ++batches; }
    std::uint64_t window() const override { return window_; }
    std::optional<std::uint64_t> pacing_rate() const override { return rate_; }
    static inline std::chrono::nanoseconds last_rtt{0};
    static inline int batches = 0;

  private:
    std::uint64_t window_;
    std::optional<std::uint64_t> rate_;
};

TEST_F(Ngtcp2Test, WindowControllerCapsBytesInFlight) {
    // On the real clock a loop held off the processor past the probe timeout may send up to two probe
    // packets on top of a full window, which recovery must not hold back (a peak of 23104 at load, two
    // packets above the sampled 20216). On the virtual clock time moves only while the loop is idle, so
    // the acknowledgements always come before that timer.
    harness_->use_virtual_clock();
    TransportConfig capped;
    capped.window_controller = [] { return std::make_unique<FixedWindow>(20'000, std::nullopt); };
    auto pair = connect_pair(*harness_, capped, {});
    ASSERT_TRUE(pair.client && pair.server);
    std::uint64_t peak = 0;
    auto test = [&]() -> Task<void> {
        auto s = co_await pair.client->open_uni();
        auto writer = [&]() -> Task<void> {
            Bytes data(1024 * 1024, 5);
            EXPECT_TRUE(co_await (*s)->write_all(data));
            EXPECT_TRUE((*s)->finish());
            EXPECT_TRUE(co_await (*s)->stopped());
        };
        auto sampler = [&]() -> Task<void> {
            auto r = co_await pair.server->accept_uni();
            for (;;) {
                peak = std::max(peak, pair.client->stats().bytes_in_flight);
                auto chunk = co_await (*r)->read(4096);
                if (!chunk || chunk->empty()) break;
            }
        };
        co_await (writer() && sampler());
    };
    run(io(), test());
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, 20'000u + 1500u);  // at most one packet beyond the window
    EXPECT_GT(FixedWindow::batches, 0);
    EXPECT_GT(FixedWindow::last_rtt.count(), 0);
    EXPECT_LE(pair.client->stats().cwnd, 20'000u);
}

}  // namespace
}  // namespace qm::p2p::testing
