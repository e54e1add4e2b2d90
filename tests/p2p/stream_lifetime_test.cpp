// Streams the peer opens one way only, read to their end and released, must leave nothing behind in this
// layer and give their credit back: a long session opens one such stream per video frame.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <malloc.h>

#include "p2p/harness.hpp"
#include "p2p/ngtcp2_handles.hpp"

namespace qm::p2p::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

detail::QuicConn::StreamCounts counts_of(Connection& connection) {
    auto* handle = dynamic_cast<detail::ConnectionHandle*>(&connection);
    EXPECT_NE(handle, nullptr);
    return handle ? handle->conn().stream_counts() : detail::QuicConn::StreamCounts{};
}

// The client sends `count` small streams with their end; the server reads each to its end and drops it.
void send_and_drain(Harness& harness, Pair& pair, int count) {
    auto sender = [&]() -> Task<bool> {
        Bytes frame(40, 0x5a);
        for (int i = 0; i < count; ++i) {
            auto s = co_await pair.client->open_uni();
            // gcc 12 mishandles co_await inside a short-circuit expression: each await has its own statement.
            if (!s) co_return false;
            auto written = co_await (*s)->write_all(frame);
            if (!written || !(*s)->finish()) co_return false;
        }
        co_return true;
    };
    auto receiver = [&]() -> Task<bool> {
        for (int i = 0; i < count; ++i) {
            auto r = co_await pair.server->accept_uni();
            if (!r) co_return false;
            std::size_t got = 0;
            for (;;) {
                auto chunk = co_await (*r)->read(4096);
                if (!chunk) co_return false;
                if (chunk->empty()) break;
                got += chunk->size();
            }
            if (got != 40) co_return false;
        }
        co_return true;
    };
    auto both = [&]() -> Task<bool> {
        auto [sent, received] = co_await (sender() && receiver());
        co_return sent&& received;
    };
    ASSERT_TRUE(run(harness.io(), both(), std::chrono::seconds(60)));
    // Let the last acknowledgements and credit updates cross: a round trip on an idle pair.
    auto settle = [&]() -> Task<bool> {
        auto s = co_await pair.client->open_uni();
        if (!s || !(*s)->finish()) co_return false;
        auto r = co_await pair.server->accept_uni();
        if (!r) co_return false;
        auto chunk = co_await (*r)->read(16);
        co_return chunk.has_value();
    };
    ASSERT_TRUE(run(harness.io(), settle()));
}

TEST(StreamLifetime, FinishedPeerUniStreamsAreFreedAndTheirCreditComesBack) {
    auto harness = make_real_harness();
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 16;  // credit must keep coming back for 5,000 streams
    auto pair = connect_pair(*harness, {}, server_config);
    ASSERT_TRUE(pair.client && pair.server);

    send_and_drain(*harness, pair, 1000);
    auto before = counts_of(*pair.server);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    auto heap_before = mallinfo2().uordblks;
#endif
    send_and_drain(*harness, pair, 4000);
    auto after = counts_of(*pair.server);

    EXPECT_EQ(after.peer_opened, 5002u);
    EXPECT_LE(after.tracked, 2u);
    EXPECT_LE(after.tracked, before.tracked);
    // ngtcp2 0.12.1 never closes a peer's unidirectional stream, even one read to its end or reset, and does
    // not raise the peer's stream limit by itself; this layer gives the credit back instead. Should ngtcp2
    // start closing them, check whether it then also gives the credit back, which would count it twice.
    EXPECT_EQ(after.peer_closed, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under the sanitizers the heap counters say nothing. Elsewhere the only growth is ngtcp2's own record
    // of each stream (about 170 bytes); a stream this layer kept would add its buffers and bookkeeping.
    auto heap_after = mallinfo2().uordblks;
    auto grown = heap_after > heap_before ? heap_after - heap_before : 0;
    EXPECT_LT(grown, 4000u * 300u) << "heap grew " << grown << " bytes over 4000 streams";
#endif
    EXPECT_TRUE(pair.client->error() == std::nullopt && pair.server->error() == std::nullopt);
}

TEST(StreamLifetime, ResetPeerUniStreamsAreFreedAndTheirCreditComesBack) {
    auto harness = make_real_harness();
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 4;
    auto pair = connect_pair(*harness, {}, server_config);
    ASSERT_TRUE(pair.client && pair.server);
    auto test = [&]() -> Task<bool> {
        for (int i = 0; i < 200; ++i) {
            auto s = co_await pair.client->open_uni();
            if (!s) co_return false;
            auto written = co_await (*s)->write_all(Bytes(40, 0x5a));
            if (!written) co_return false;
            auto r = co_await pair.server->accept_uni();
            if (!r) co_return false;
            (*s)->reset(7);
            for (;;) {  // what arrived before the reset, then the reset
                auto chunk = co_await (*r)->read(4096);
                if (!chunk) break;
                if (chunk->empty()) co_return false;  // a reset stream has no end
            }
        }
        co_return true;
    };
    ASSERT_TRUE(run(harness->io(), test()));
    auto counts = counts_of(*pair.server);
    EXPECT_EQ(counts.peer_opened, 200u);
    EXPECT_LE(counts.tracked, 1u);
    EXPECT_EQ(counts.peer_closed, 0u);  // ngtcp2 0.12.1 keeps these too; see above
}

TEST(StreamLifetime, RetainedPeerStreamsAreCappedByWithholdingCredit) {
    // ngtcp2 keeps a record of every finished one-way stream; past the cap the peer gets no more credit, so
    // a flood of tiny streams cannot grow that memory without bound.
    auto harness = make_real_harness();
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 4;
    server_config.max_retained_peer_uni_streams = 12;
    auto pair = connect_pair(*harness, {}, server_config);
    ASSERT_TRUE(pair.client && pair.server);
    int opened = 0;
    auto flood = [&]() -> Task<void> {
        for (;;) {
            auto s = co_await pair.client->open_uni();
            if (!s) co_return;
            ++opened;
            auto written = co_await (*s)->write_all(Bytes(40, 0x5a));
            if (!written || !(*s)->finish()) co_return;
        }
    };
    auto drain = [&]() -> Task<void> {
        for (;;) {
            auto r = co_await pair.server->accept_uni();
            if (!r) co_return;
            for (;;) {
                auto chunk = co_await (*r)->read(4096);
                if (!chunk || chunk->empty()) break;
            }
        }
    };
    asio::co_spawn(harness->io(), flood(), asio::detached);
    asio::co_spawn(harness->io(), drain(), asio::detached);
    // Datagram round trips let every finished stream, acknowledgement and credit update cross; the flood is
    // then stuck waiting for credit.
    auto ping = [&]() -> Task<bool> {
        for (int i = 0; i < 20; ++i) {
            if (!pair.client->send_datagram(std::make_shared<const Bytes>(Bytes{1}))) co_return false;
            auto echoed = co_await pair.server->recv_datagram();
            if (!echoed) co_return false;
        }
        co_return true;
    };
    ASSERT_TRUE(run(harness->io(), ping()));
    auto counts = counts_of(*pair.server);
    EXPECT_GE(counts.peer_opened, 12u);
    EXPECT_LE(counts.peer_opened, 12u + 4u);  // the cap, plus at most one credit window
    EXPECT_EQ(static_cast<std::uint64_t>(opened), counts.peer_opened);
    EXPECT_LE(counts.tracked, 4u);
    EXPECT_FALSE(pair.client->error());
    EXPECT_FALSE(pair.server->error());
}

}  // namespace
}  // namespace qm::p2p::testing
