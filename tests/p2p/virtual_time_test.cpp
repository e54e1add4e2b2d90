// The real implementation on a virtual clock: idle and handshake timeouts and the window controller's pacing
// happen when the clock says so, over real UDP on loopback, without waiting for real time.

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "rt/clock.hpp"
#include "rt/timer.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using testing::OfKind;

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class VirtualTimeTest : public ::testing::Test {
  protected:
    VirtualTimeTest() { rt::install_clock(harness_->io(), clock_); }

    // Runs `task` to completion; time moves only when nothing else happens (see run in harness.hpp).
    template <class T>
    T drive(Task<T> task) {
        return run(harness_->io(), std::move(task));
    }

    Pair connect(TransportConfig client_config = {}, TransportConfig server_config = {}) {
        Pair pair;
        pair.server_endpoint = harness_->endpoint(1, {kAlpn}, server_config);
        pair.client_endpoint = harness_->endpoint(2, {kAlpn}, client_config);
        auto [client, server] = drive(dial_and_accept(*pair.client_endpoint, *pair.server_endpoint,
                                                      harness_->address_of(*pair.server_endpoint), kAlpn,
                                                      client_config, server_config));
        EXPECT_TRUE(client && server);
        if (client) pair.client = *client;
        if (server) pair.server = *server;
        return pair;
    }

    std::unique_ptr<Harness> harness_ = make_real_harness();
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
};

TEST_F(VirtualTimeTest, IdleConnectionTimesOutWhenTheClockPassesTheIdleTimeout) {
    TransportConfig config;
    config.idle_timeout = 5000ms;
    auto pair = connect(config, config);
    ASSERT_TRUE(pair.client && pair.server);
    auto established = clock_->now();
    auto [client, server] = drive([&]() -> Task<std::tuple<ConnectionError, ConnectionError>> {
        co_return co_await (pair.client->closed() && pair.server->closed());
    }());
    EXPECT_EQ(client.kind, CloseKind::TimedOut) << describe(client);
    EXPECT_EQ(server.kind, CloseKind::TimedOut) << describe(server);
    // The last packets went out around the end of the handshake; no keep-alive was asked for.
    auto idle = clock_->now() - established;
    EXPECT_GE(idle, 5000ms);
    EXPECT_LT(idle, 5500ms);
}

TEST_F(VirtualTimeTest, KeepAliveHoldsAnIdleConnectionOpen) {
    TransportConfig config;
    config.idle_timeout = 5000ms;
    config.keep_alive = 1000ms;
    auto pair = connect(config, config);
    ASSERT_TRUE(pair.client && pair.server);
    auto until = clock_->now() + 60s;
    // A waiter that ends at `until` on the virtual clock, or when a connection ends first.
    bool open = drive([&]() -> Task<bool> {
        rt::Timer timer(co_await asio::this_coro::executor);
        timer.arm_at(until);
        co_await (timer.wait() || pair.client->closed() || pair.server->closed());
        co_return !pair.client->error() && !pair.server->error();
    }());
    EXPECT_TRUE(open);
    EXPECT_GE(clock_->now(), until);
}

TEST_F(VirtualTimeTest, HandshakeTimesOutAgainstASilentAddress) {
    // A socket that never answers stands for a peer that is not there.
    asio::ip::udp::socket silent(harness_->io(),
                                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    TransportConfig config;
    config.handshake_timeout = 3000ms;
    auto endpoint = harness_->endpoint(2, {kAlpn}, config);
    PeerAddr peer{key_from(1).public_key(), std::nullopt, {silent.local_endpoint()}};
    auto connecting = endpoint->connect(peer, kAlpn, config);
    ASSERT_TRUE(connecting);
    auto started = clock_->now();
    auto result = drive((*connecting)->established());
    ASSERT_FALSE(result);
    EXPECT_THAT(result, HoldsError(OfKind(CloseKind::TimedOut)));
    EXPECT_GE(clock_->now() - started, 3000ms);
    EXPECT_LT(clock_->now() - started, 3500ms);
}

class PacedWindow final : public WindowController {
  public:
    void on_ack(std::chrono::nanoseconds) override {}
    void on_ack_batch_end() override {}
    std::uint64_t window() const override { return 1u << 24; }
    std::optional<std::uint64_t> pacing_rate() const override { return 2'000'000; }  // bytes per second
};

TEST_F(VirtualTimeTest, WindowControllerPacesAtItsRate) {
    TransportConfig paced;
    paced.window_controller = [] { return std::make_unique<PacedWindow>(); };
    auto pair = connect(paced, {});
    ASSERT_TRUE(pair.client && pair.server);
    auto started = clock_->now();
    auto received = drive([&]() -> Task<std::size_t> {
        auto s = co_await pair.client->open_uni();
        EXPECT_TRUE(co_await (*s)->write_all(Bytes(400'000, 1)));
        EXPECT_TRUE((*s)->finish());
        auto r = co_await pair.server->accept_uni();
        std::size_t total = 0;
        for (;;) {
            auto chunk = co_await (*r)->read(65536);
            if (!chunk || chunk->empty()) break;
            total += chunk->size();
        }
        co_return total;
    }());
    EXPECT_EQ(received, 400'000u);
    // 400 kB at 2 MB/s take 200 ms, less the first batch, which may go at once.
    auto elapsed = clock_->now() - started;
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 300ms);
}

}  // namespace
}  // namespace qm::p2p::testing
