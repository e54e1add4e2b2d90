// What the fake lets tests steer, and that the steering shows through the interface as the real layer
// would show it.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;
using testing::OfKind;

using namespace asio::experimental::awaitable_operators;

// Each test gets its own loop and its own in-memory network. The network is built from the loop's
// executor, so io_ has to stay declared before it.
class FakeTest : public ::testing::Test {
  protected:
    // The same key number gives the same identity each time, so endpoints that live together in
    // one test need different numbers.
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, TransportConfig config = {}) {
        EndpointOptions options;
        options.secret_key = key_from(key);
        options.protocols = {kAlpn};
        options.transport = config;
        return value_of(network_->bind(std::move(options)));
    }
    // Makes a connected pair one step at a time on the single loop. Handshakes must not be held
    // here: established() would not complete, and run would fail at its guard.
    Pair connect(TransportConfig client_config = {}, TransportConfig server_config = {}) {
        Pair pair;
        pair.server_endpoint = endpoint(1, server_config);
        pair.client_endpoint = endpoint(2, client_config);
        auto connecting = value_of(pair.client_endpoint->connect(
            {pair.server_endpoint->id(), std::nullopt, pair.server_endpoint->local_addresses()}, kAlpn,
            client_config));
        // The dial is already under way, so there is an attempt for accept_next to return. Both
        // handshake results are awaited only after the server has accepted.
        auto incoming = run(io_, pair.server_endpoint->accept_next());
        auto accepted = value_of(incoming->accept(server_config));
        pair.client = *run(io_, connecting->established());
        pair.server = *run(io_, accepted->established());
        return pair;
    }
    asio::io_context io_;
    std::shared_ptr<FakeNetwork> network_ = FakeNetwork::create(io_.get_executor());
};

TEST_F(FakeTest, HeldHandshakesCompleteOnlyWhenReleased) {
    network_->hold_handshakes(true);
    auto server = endpoint(1);
    auto client = endpoint(2);
    auto connecting =
        value_of(client->connect({server->id(), std::nullopt, server->local_addresses()}, kAlpn, {}));
    auto incoming = run(io_, server->accept_next());
    auto accepted = value_of(incoming->accept({}));
    bool done = false;
    // Spawned with a callback rather than passed to run, which would block until its guard while
    // the handshake is held.
    asio::co_spawn(io_, connecting->established(),
                   [&](std::exception_ptr, auto result) { done = result.has_value(); });
    // Running all ready work first makes the check meaningful: the handshake is unfinished because
    // it is held, not because handlers were still queued.
    drain(io_);
    EXPECT_FALSE(done);
    network_->hold_handshakes(false);
    drain(io_);
    EXPECT_TRUE(done);
    // The release has to complete the accepting side as well as the dialling one.
    EXPECT_TRUE(run(io_, accepted->established()));
}

TEST_F(FakeTest, DatagramSizeAndLossAreSteered) {
    // Set on the network before connecting, so that the new connection reports this size; the send
    // below is one byte over it.
    network_->set_max_datagram_size(1000);
    auto pair = connect();
    EXPECT_EQ(pair.client->max_datagram_size(), 1000u);
    EXPECT_THAT(pair.client->send_datagram(std::make_shared<const Bytes>(1001, 1)),
                HoldsError(DatagramError::TooLarge));
    // Loss is invisible to the sender: the send succeeds and is counted in datagrams_sent, and
    // only the receiver's count stays at zero.
    network_->set_datagram_loss(true);
    ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(10, 1)));
    drain(io_);
    EXPECT_EQ(pair.client->stats().datagrams_sent, 1u);
    EXPECT_EQ(pair.server->stats().datagrams_received, 0u);
    // Here the limit is changed on one live connection instead of the network. With no size at
    // all, even 10 bytes are refused, and the error differs from the one for an oversized
    // datagram.
    fake_control(*pair.client)->set_max_datagram_size(std::nullopt);
    EXPECT_THAT(pair.client->send_datagram(std::make_shared<const Bytes>(10, 1)),
                HoldsError(DatagramError::UnsupportedByPeer));
}

TEST_F(FakeTest, PathChangesWakeTheWatch) {
    auto pair = connect();
    ASSERT_NE(fake_control(*pair.client), nullptr);
    auto change = [&]() -> Task<void> {
        co_await asio::post(co_await asio::this_coro::executor,
                            asio::use_awaitable);  // the watch waits first
        // The new list holds one relay path and leaves `selected` unset, and the checks at the end
        // look for exactly that.
        PathList relayed;
        relayed.paths.push_back({7, PathKind::Relay, {}, 0, {}, 0});
        fake_control(*pair.client)->set_paths(relayed);
    };
    auto test = [&]() -> Task<PathList> {
        // The && finishes only when both sides have, so a change that failed to wake the watch
        // would leave the task hanging until the guard in run fails the test.
        co_await (pair.client->path_changed() && change());
        co_return pair.client->paths();
    };
    auto paths = run(io_, test());
    ASSERT_EQ(paths.paths.size(), 1u);
    EXPECT_EQ(paths.paths[0].kind, PathKind::Relay);
    EXPECT_FALSE(paths.selected);
}

TEST_F(FakeTest, InjectedFailureEndsBothSides) {
    auto pair = connect();
    // Both sides get the same error, so each closed() can be compared with the same value.
    fake_control(*pair.client)->fail({CloseKind::TimedOut, 0}, {CloseKind::TimedOut, 0});
    EXPECT_EQ(run(io_, pair.client->closed()), (ConnectionError{CloseKind::TimedOut, 0}));
    EXPECT_EQ(run(io_, pair.server->closed()), (ConnectionError{CloseKind::TimedOut, 0}));
    // Accepting on a connection that has already ended must return the close reason at once
    // instead of waiting for a stream.
    auto accepted = run(io_, pair.server->accept_uni());
    ASSERT_FALSE(accepted);
    EXPECT_THAT(accepted, HoldsError(OfKind(CloseKind::TimedOut)));
}

TEST_F(FakeTest, ManyStreamsQueueBeforeTheAcceptorRuns) {
    TransportConfig roomy;
    // The limit goes into the server's config because in QUIC the receiving side decides how many
    // streams its peer may open.
    roomy.max_concurrent_uni_streams = 65;
    auto pair = connect({}, roomy);
    auto opener = [&]() -> Task<int> {
        // Holds all the opened streams until the opener returns, so none is destroyed while others
        // are still being opened.
        std::vector<std::unique_ptr<SendStream>> streams;
        for (int i = 0; i < 65; ++i) {
            auto s = co_await pair.client->open_uni();
            // Stops at the first refusal, so the returned size tells how many streams could be
            // opened.
            if (!s) break;
            streams.push_back(std::move(*s));
        }
        co_return static_cast<int>(streams.size());
    };
    // The opener finishes before accept_uni is first called, so all 65 streams have to wait in the
    // server's queue.
    EXPECT_EQ(run(io_, opener()), 65);
    int accepted = 0;
    // The closure is a temporary, but it lives until the end of this full expression, and run does
    // not return before the coroutine has finished with its captures.
    run(io_, [&]() -> Task<void> {
        for (int i = 0; i < 65; ++i) {
            auto r = co_await pair.server->accept_uni();
            if (r) ++accepted;
        }
    }());
    EXPECT_EQ(accepted, 65);
}

TEST_F(FakeTest, DialToNobodyTimesOut) {
    auto client = endpoint(2);
    // No endpoint in this test is bound with key 9. The connect call itself still succeeds; the
    // failure arrives through established().
    auto nobody = key_from(9).public_key();
    auto connecting = value_of(client->connect(
        {nobody, std::nullopt, {SocketAddr(asio::ip::address_v4::loopback(), 1)}}, kAlpn, {}));
    auto result = run(io_, connecting->established());
    ASSERT_FALSE(result);
    EXPECT_THAT(result, HoldsError(OfKind(CloseKind::TimedOut)));
}

}  // namespace
}  // namespace qm::p2p::testing
