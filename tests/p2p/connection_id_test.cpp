// Connection ids of the real implementation: a failing random source fails the connection instead of
// yielding predictable ids, and an id that routes to one connection is never taken over by another.

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "proto/random.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;
using testing::OfKind;

// Gives the system's bytes for the first `good` requests, then fails every one.
class FailingAfter final : public proto::RandomSource {
  public:
    explicit FailingAfter(int good) : good_(good) {}
    bool fill(std::span<std::uint8_t> out) noexcept override {
        if (good_ <= 0) return false;
        --good_;
        return proto::system_random().fill(out);
    }

  private:
    int good_;
};

// Connection-id-sized requests get the scripted fill bytes in turn (the last one repeating), other
// requests the system's bytes.
class ScriptedIds final : public proto::RandomSource {
  public:
    explicit ScriptedIds(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
    bool fill(std::span<std::uint8_t> out) noexcept override {
        if (out.size() != 18) return proto::system_random().fill(out);
        std::fill(out.begin(), out.end(), script_[std::min(next_, script_.size() - 1)]);
        ++next_;
        return true;
    }

  private:
    std::vector<std::uint8_t> script_;
    std::size_t next_{0};
};

class ConnectionIdTest : public ::testing::Test {
  protected:
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, std::shared_ptr<proto::RandomSource> random) {
        EndpointBuilder builder;
        builder.secret_key(key_from(key)).protocols({kAlpn});
        builder.options().random = std::move(random);
        EXPECT_TRUE(builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0)));
        auto bound = builder.bind(io_.get_executor());
        require_value(bound);
        return bound ? *bound : nullptr;
    }
    PeerAddr address_of(Endpoint& e) { return {e.id(), std::nullopt, e.local_addresses()}; }

    asio::io_context io_;
};

TEST_F(ConnectionIdTest, DialFailsWhenTheRandomSourceFailsBeforeTheConnectionExists) {
    // The dialler draws its destination id, its own id, then ngtcp2's byte for the fixed bit.
    for (int good : {0, 1, 2}) {
        SCOPED_TRACE(good);
        auto server = endpoint(1, nullptr);
        auto client = endpoint(2, std::make_shared<FailingAfter>(good));
        auto connecting = client->connect(address_of(*server), kAlpn, {});
        ASSERT_FALSE(connecting);
        EXPECT_THAT(connecting, HoldsError(P2pError::StartFailed));
    }
}

TEST_F(ConnectionIdTest, AcceptFailsAndTheDiallerLearnsWhenTheServersRandomSourceFails) {
    auto server = endpoint(1, std::make_shared<FailingAfter>(0));
    auto client = endpoint(2, nullptr);
    auto connecting = client->connect(address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    auto incoming = run(io_, server->accept_next());
    ASSERT_TRUE(incoming);
    auto accepted = incoming->accept({});
    ASSERT_FALSE(accepted);
    EXPECT_THAT(accepted, HoldsError(P2pError::StartFailed));
    auto dialled = run(io_, (*connecting)->established());
    ASSERT_FALSE(dialled);
    EXPECT_THAT(dialled, HoldsError(OfKind(CloseKind::ConnectionClosed)));
}

TEST_F(ConnectionIdTest, ARandomSourceFailingLaterEndsTheConnection) {
    // The first three requests create the connection; ids issued after the handshake find the source broken.
    auto server = endpoint(1, nullptr);
    auto client = endpoint(2, std::make_shared<FailingAfter>(3));
    auto [c, s] = run(io_, dial_and_accept(*client, *server, address_of(*server), kAlpn, {}, {}));
    if (c) {
        auto closed = run(io_, (*c)->closed());
        EXPECT_EQ(closed.kind, CloseKind::TransportError);
    } else {
        EXPECT_THAT(c, HoldsError(OfKind(CloseKind::TransportError)));
    }
}

TEST_F(ConnectionIdTest, ARepeatingSourceFailsTheDialInsteadOfTakingOverAnotherConnectionsId) {
    auto server = endpoint(1, nullptr);
    auto client = endpoint(2, std::make_shared<ScriptedIds>(std::vector<std::uint8_t>{7}));
    auto first = client->connect(address_of(*server), kAlpn, {});
    ASSERT_TRUE(first);
    auto second = client->connect(address_of(*server), kAlpn, {});
    ASSERT_FALSE(second);
    EXPECT_THAT(second, HoldsError(P2pError::StartFailed));
}

TEST_F(ConnectionIdTest, ACollidingIdIsDrawnAgainAndBothConnectionsWork) {
    // First dial: destination 1, own id 2. Second dial: destination 3, own id 2 (taken), then 4. Later ids
    // come from 5 on, one each.
    auto server = endpoint(1, nullptr);
    auto client = endpoint(2, std::make_shared<ScriptedIds>(
                                  std::vector<std::uint8_t>{1, 2, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    auto first = client->connect(address_of(*server), kAlpn, {});
    auto second = client->connect(address_of(*server), kAlpn, {});
    ASSERT_TRUE(first && second);
    auto both = run(io_, [&]() -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto accept = [&]() -> Task<AttemptResult> {
            auto incoming = co_await server->accept_next();
            if (!incoming) co_return std::unexpected(ConnectionError{});
            auto accepted = incoming->accept({});
            if (!accepted) co_return std::unexpected(ConnectionError{});
            co_return co_await (*accepted)->established();
        };
        auto [a, b, sa, sb] =
            co_await ((*first)->established() && (*second)->established() && accept() && accept());
        co_return a&& b&& sa&& sb;
    }());
    EXPECT_TRUE(both);
}

}  // namespace
}  // namespace qm::p2p::testing
