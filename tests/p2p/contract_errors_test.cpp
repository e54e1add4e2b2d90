// Every error the layer's interface documents for binding, dialling and answering attempts, from both
// implementations: the same input is refused with the same error, and a refused call changes nothing.

#include <asio/experimental/awaitable_operators.hpp>

#include <functional>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;

using namespace asio::experimental::awaitable_operators;
// Each test runs once per harness factory and gets a fresh harness from SetUp, so endpoints and
// queued attempts do not carry over between tests or implementations.
class ContractErrors : public ::testing::TestWithParam<HarnessFactory> {
  protected:
    void SetUp() override { harness_ = GetParam()(); }
    asio::io_context& io() { return harness_->io(); }
    std::unique_ptr<Harness> harness_;
};

// One way to make a valid TransportConfig invalid. The spoil function changes a single field of an
// otherwise default configuration, so a refusal can only come from that field.
struct ConfigCase {
    const char* name;
    std::function<void(TransportConfig&)> spoil;
};

// Binding, dialling and accepting all run through this table, so a new row tests the three entry
// points at once. The upper limits are probed one past the edge: QUIC allows at most 2^60 streams
// of a type, and a varint holds at most 2^62 - 1, so 1 << 62 is the first value that does not fit.
const ConfigCase kBadConfigs[] = {
    {"more bidirectional streams than QUIC counts", [](auto& c) { c.max_concurrent_bidi_streams = (1ull << 60) + 1; }},
    {"more one-way streams than QUIC counts", [](auto& c) { c.max_concurrent_uni_streams = (1ull << 60) + 1; }},
    {"a stream window beyond a varint", [](auto& c) { c.stream_receive_window = 1ull << 62; }},
    {"a connection window beyond a varint", [](auto& c) { c.receive_window = 1ull << 62; }},
    {"no handshake time", [](auto& c) { c.handshake_timeout = std::chrono::milliseconds(0); }},
    {"a negative idle timeout", [](auto& c) { c.idle_timeout = std::chrono::milliseconds(-1); }},
    {"no initial round trip", [](auto& c) { c.initial_rtt = std::chrono::milliseconds(0); }},
    {"a keep-alive of zero", [](auto& c) { c.keep_alive = std::chrono::milliseconds(0); }},
};

TEST_P(ContractErrors, BindRefusesMissingKeysAndBadProtocolsOrConfigurations) {
    struct Case {
        const char* name;
        std::function<void(EndpointOptions&)> spoil;
        P2pError error;
    };
    // Each row spoils options that would otherwise bind. The protocol rows that push an entry
    // leave the good ones in place, which shows that one bad entry is enough to refuse the whole
    // list.
    std::vector<Case> cases = {
        {"no secret key", [](auto& o) { o.secret_key.reset(); }, P2pError::InvalidKey},
        {"no protocol", [](auto& o) { o.protocols.clear(); }, P2pError::InvalidConfig},
        {"an empty protocol", [](auto& o) { o.protocols.push_back({}); }, P2pError::InvalidConfig},
        {"a protocol of 256 bytes", [](auto& o) { o.protocols.push_back(Bytes(256, 'a')); }, P2pError::InvalidConfig},
        {"a relay URL that names no https host",
         [](auto& o) {
             // A valid relay goes in first, so the refusal must come from the second URL, whose
             // scheme is http.
             o.relays.emplace();
             o.relays->add("https://relay.test:443");
             o.relays->add("http://relay.test");
         },
         P2pError::InvalidConfig},
        {"no time for a relay login's step", [](auto& o) { o.relay_step_timeout = std::chrono::milliseconds(0); },
         P2pError::InvalidConfig},
    };
    // Capturing by reference is sound because bad names an element of the static table, which
    // outlives the cases, and not a copy local to the loop.
    for (const auto& bad : kBadConfigs)
        cases.push_back({bad.name, [&bad](auto& o) { bad.spoil(o.transport); }, P2pError::InvalidConfig});
    for (const auto& c : cases) {
        // Options are built anew for each case because spoil edits them and bind takes them by
        // move.
        EndpointOptions options;
        options.secret_key = key_from(1);
        options.protocols = {kAlpn, Bytes(255, 'b')};  // 255 bytes is the longest a protocol may be
        c.spoil(options);
        auto bound = harness_->bind(std::move(options));
        ASSERT_FALSE(bound) << c.name;
        EXPECT_THAT(bound, HoldsError(c.error)) << c.name;
    }
    // The counterpart to the 256-byte row: with 255 bytes as the only protocol, the bind must
    // succeed, which fixes the limit from both sides.
    EndpointOptions longest;
    longest.secret_key = key_from(1);
    longest.protocols = {Bytes(255, 'b')};
    EXPECT_TRUE(harness_->bind(std::move(longest)));
}

TEST_P(ContractErrors, DialRefusesBadKeysProtocolsConfigurationsAndAddresses) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto good = harness_->address_of(*server);
    struct Case {
        const char* name;
        PeerAddr peer;
        Bytes alpn;
        TransportConfig config;
        P2pError error;
    };
    // Both variants keep the good peer id and change only the direct addresses, so NoAddress
    // cannot be caused by the key.
    auto port_zero = good;
    port_zero.direct_addresses = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    auto no_address = good;
    no_address.direct_addresses.clear();
    std::vector<Case> cases = {
        {"a key of small order", {PeerId{}, std::nullopt, good.direct_addresses}, kAlpn, {}, P2pError::InvalidKey},
        {"an empty protocol", good, {}, {}, P2pError::InvalidConfig},
        {"a protocol of 256 bytes", good, Bytes(256, 'a'), {}, P2pError::InvalidConfig},
        {"no address", no_address, kAlpn, {}, P2pError::NoAddress},
        {"only port 0", port_zero, kAlpn, {}, P2pError::NoAddress},
    };
    for (const auto& bad : kBadConfigs) {
        TransportConfig config;
        bad.spoil(config);
        cases.push_back({bad.name, good, kAlpn, config, P2pError::InvalidConfig});
    }
    for (const auto& c : cases) {
        auto connecting = client->connect(c.peer, c.alpn, c.config);
        ASSERT_FALSE(connecting) << c.name;
        EXPECT_THAT(connecting, HoldsError(c.error)) << c.name;
    }
    // Nothing was sent: the server's first attempt is the good dial that follows.
    auto [dialled, accepted] = run(io(), dial_and_accept(*client, *server, good, kAlpn, {}, {}));
    EXPECT_THAT(dialled, HoldsValue());
    EXPECT_THAT(accepted, HoldsValue());
    // The same arguments connected a moment ago, so only the close can explain the error that
    // follows.
    run(io(), client->close());
    auto after_close = client->connect(good, kAlpn, {});
    ASSERT_FALSE(after_close);
    EXPECT_THAT(after_close, HoldsError(P2pError::EndpointClosed));
}

TEST_P(ContractErrors, AnsweredAttemptsRefuseASecondAnswer) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    // The lambda is kept in a named local because its coroutine reads the captures through the
    // closure object, which must live until run returns.
    auto test = [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
        auto incoming = co_await server->accept_next();
        // EXPECT is used here since the ASSERT macros expand to a plain return, which a coroutine
        // may not contain.
        EXPECT_TRUE(incoming);
        // Refusing is the first answer and the one that counts. The accept and the retry after it
        // must both fail without altering what the dialler sees.
        incoming->refuse();
        EXPECT_THAT(incoming->accept({}), HoldsError(P2pError::AlreadyAnswered));
        EXPECT_THAT(incoming->retry(), HoldsError(P2pError::AlreadyAnswered));
        co_return co_await (*connecting)->established();
    };
    auto result = run(io(), test());
    ASSERT_FALSE(result);
    EXPECT_THAT(result,
                HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0x2})));  // the refusal stands
}

TEST_P(ContractErrors, AcceptWithABadConfigurationLeavesTheAttemptUnanswered) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    auto test = [&]() -> Task<bool> {
        auto incoming = co_await server->accept_next();
        EXPECT_TRUE(incoming);
        // All rows are tried on one attempt. If a refused accept used it up, the second row would
        // report AlreadyAnswered instead of InvalidConfig.
        for (const auto& bad : kBadConfigs) {
            TransportConfig config;
            bad.spoil(config);
            EXPECT_THAT(incoming->accept(config), HoldsError(P2pError::InvalidConfig)) << bad.name;
        }
        auto accepted = incoming->accept({});
        require_value(accepted);
        // Stands in for an ASSERT: without an accepted connection there is nothing to wait for
        // below.
        if (!accepted) co_return false;
        // Both sides are awaited together, since the handshake needs each of them to make progress
        // while the other waits.
        auto [c, s] = co_await ((*connecting)->established() && (*accepted)->established());
        co_return c && s;
    };
    EXPECT_TRUE(run(io(), test()));
}

TEST_P(ContractErrors, AcceptAfterTheEndpointClosedIsRefused) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    // The attempt is taken from the server before the close, so the test covers an attempt already
    // in the caller's hands and not one still waiting in accept_next.
    auto incoming = run(io(), server->accept_next());
    ASSERT_TRUE(incoming);
    run(io(), server->close());
    auto accepted = incoming->accept({});
    ASSERT_FALSE(accepted);
    EXPECT_THAT(accepted, HoldsError(P2pError::EndpointClosed));
}

// Runs every test above against each entry of kImplementations, which is what holds the
// implementations to the same errors.
INSTANTIATE_TEST_SUITE_P(Implementations, ContractErrors, kImplementations, implementation_name);

}  // namespace
}  // namespace qm::p2p::testing
