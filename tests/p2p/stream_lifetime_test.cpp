// Streams the peer opens one way only, read to their end and released, must leave nothing behind in this
// layer and give their credit back: a long session opens one such stream per video frame.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/harness.hpp"
#include "p2p/ngtcp2_handles.hpp"

// The heap counters say nothing under a sanitizer, which brings its own allocator: g++ names these builds
// with __SANITIZE_*__, clang only through __has_feature.
#if defined(__has_feature)
#define QM_HAS_FEATURE(x) __has_feature(x)
#else
#define QM_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QM_HAS_FEATURE(address_sanitizer) || \
    QM_HAS_FEATURE(thread_sanitizer)
#define QM_SANITIZED_HEAP 1
#else
#define QM_SANITIZED_HEAP 0
#endif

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
#if !QM_SANITIZED_HEAP
    auto heap_before = mallinfo2().uordblks;
#endif
    send_and_drain(*harness, pair, 4000);
    auto after = counts_of(*pair.server);

    EXPECT_EQ(after.peer_opened, 5002u);
    EXPECT_LE(after.tracked, 2u);
    EXPECT_LE(after.tracked, before.tracked);
    // ngtcp2 closes each one read to its end; credit comes back once, from this layer (ngtcp2 never raises
    // the peer's stream limit by itself): a credit given twice would let the peer exceed its limit.
    EXPECT_GE(after.peer_closed + 2, after.peer_opened);
#if !QM_SANITIZED_HEAP
    // A stream this layer or ngtcp2 kept would add its buffers and bookkeeping, hundreds of bytes each.
    auto heap_after = mallinfo2().uordblks;
    auto grown = heap_after > heap_before ? heap_after - heap_before : 0;
    EXPECT_LT(grown, 4000u * 32u) << "heap grew " << grown << " bytes over 4000 streams";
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
    EXPECT_GE(counts.peer_closed + 1, counts.peer_opened);
}

// Counts the bytes ngtcp2 holds through the allocator it was given. Each block carries its size in front.
struct CountingAllocator {
    static constexpr std::size_t kHeader = alignof(std::max_align_t);
    std::int64_t live_bytes{0};
    ngtcp2_mem mem{};

    CountingAllocator() {
        mem.user_data = this;
        mem.malloc = [](std::size_t size, void* user) { return static_cast<CountingAllocator*>(user)->take(size); };
        mem.free = [](void* ptr, void* user) { static_cast<CountingAllocator*>(user)->give(ptr); };
        mem.calloc = [](std::size_t count, std::size_t size, void* user) -> void* {
            if (size && count > SIZE_MAX / size) return nullptr;
            void* p = static_cast<CountingAllocator*>(user)->take(count * size);
            if (p) std::memset(p, 0, count * size);
            return p;
        };
        mem.realloc = [](void* ptr, std::size_t size, void* user) -> void* {
            auto* self = static_cast<CountingAllocator*>(user);
            if (!ptr) return self->take(size);
            auto* block = static_cast<unsigned char*>(ptr) - kHeader;
            std::size_t old_size;
            std::memcpy(&old_size, block, sizeof old_size);
            auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
            if (!grown) return nullptr;
            std::memcpy(grown, &size, sizeof size);
            self->live_bytes += static_cast<std::int64_t>(size) - static_cast<std::int64_t>(old_size);
            return grown + kHeader;
        };
    }
    void* take(std::size_t size) {
        auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
        if (!block) return nullptr;
        std::memcpy(block, &size, sizeof size);
        live_bytes += static_cast<std::int64_t>(size);
        return block + kHeader;
    }
    void give(void* ptr) {
        if (!ptr) return;
        auto* block = static_cast<unsigned char*>(ptr) - kHeader;
        std::size_t size;
        std::memcpy(&size, block, sizeof size);
        live_bytes -= static_cast<std::int64_t>(size);
        std::free(block);
    }
};

// A connected pair whose server side allocates through `allocator`.
Pair connect_counted(Harness& harness, CountingAllocator& allocator, const TransportConfig& server_config) {
    Pair pair;
    pair.server_endpoint = harness.endpoint(1, {kAlpn}, server_config);
    pair.client_endpoint = harness.endpoint(2);
    EXPECT_TRUE(detail::set_library_allocator(*pair.server_endpoint, &allocator.mem));
    auto [client, server] =
        run(harness.io(), dial_and_accept(*pair.client_endpoint, *pair.server_endpoint,
                                          harness.address_of(*pair.server_endpoint), kAlpn, {}, server_config));
    if (client) pair.client = *client;
    if (server) pair.server = *server;
    return pair;
}

// What ngtcp2 keeps of a peer's one-way stream that it never closes.
constexpr std::int64_t kLibraryRecordBytes = 320;

TEST(StreamLifetime, TheLibraryLetsGoOfPeerUniStreamsReadToTheirEndOrReset) {
    CountingAllocator allocator;  // outlives the harness, whose endpoints' connections allocate from it
    auto harness = make_real_harness();
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 16;
    auto pair = connect_counted(*harness, allocator, server_config);
    ASSERT_TRUE(pair.client && pair.server);

    // Even streams end with their FIN and are read to it; odd ones are reset after their bytes were queued.
    // A reset can overtake the bytes, and then the stream never shows here (ngtcp2 gives its credit back
    // itself), so the receiver goes on until the last stream, which always ends with its FIN.
    auto exchange = [&](int count) -> Task<bool> {
        std::optional<std::int64_t> last_id;
        auto sender = [&]() -> Task<bool> {
            Bytes frame(40, 0x5a);
            for (int i = 0; i < count; ++i) {
                auto s = co_await pair.client->open_uni();
                if (!s) co_return false;
                bool last = i == count - 1;
                if (last) last_id = (*s)->id();
                auto written = co_await (*s)->write_all(frame);
                if (!written) co_return false;
                if ((i % 2 == 0 || last) && !(*s)->finish()) co_return false;
                if (i % 2 == 1 && !last) (*s)->reset(7);
            }
            co_return true;
        };
        auto receiver = [&]() -> Task<bool> {
            for (;;) {
                auto r = co_await pair.server->accept_uni();
                if (!r) co_return false;
                for (;;) {
                    auto chunk = co_await (*r)->read(4096);
                    if (!chunk) {
                        if (chunk.error().kind != StreamErrorKind::Reset) co_return false;
                        break;
                    }
                    if (chunk->empty()) break;
                }
                if (last_id && (*r)->id() == *last_id) co_return true;
            }
        };
        auto [sent, received] = co_await (sender() && receiver());
        co_return sent&& received;
    };
    auto round_trips = [&]() -> Task<bool> {  // let the last acknowledgements and credit updates cross
        for (int i = 0; i < 5; ++i) {
            if (!pair.client->send_datagram(std::make_shared<const Bytes>(Bytes{1}))) co_return false;
            auto echoed = co_await pair.server->recv_datagram();
            if (!echoed) co_return false;
        }
        co_return true;
    };
    ASSERT_TRUE(run(harness->io(), exchange(1000), std::chrono::seconds(60)));
    ASSERT_TRUE(run(harness->io(), round_trips()));
    auto held_before = allocator.live_bytes;
    ASSERT_GT(held_before, 0);  // the connection does allocate through it

    ASSERT_TRUE(run(harness->io(), exchange(100'000), std::chrono::seconds(240)));
    ASSERT_TRUE(run(harness->io(), round_trips()));
    auto held_after = allocator.live_bytes;
    auto counts = counts_of(*pair.server);
    EXPECT_GE(counts.peer_opened, 50'500u);  // at least every stream that ended with its FIN
    // A reset that overtakes every byte of its stream leaves it open in ngtcp2 (see the next test).
    EXPECT_EQ(counts.peer_closed + counts.left_open_by_library, counts.peer_opened);
    held_after -= static_cast<std::int64_t>(counts.left_open_by_library) * kLibraryRecordBytes;
    EXPECT_LE(counts.tracked, 1u);
    // A record kept per stream would add megabytes here; what remains is the library's own churn (buffers
    // and maps sized by what is in flight at the moment).
    EXPECT_LT(held_after - held_before, 64 * 1024) << "held " << held_before << " bytes, then " << held_after;
    EXPECT_FALSE(pair.client->error());
    EXPECT_FALSE(pair.server->error());
}

TEST(StreamLifetime, StreamsResetBeforeTheirDataGetCreditBackUpToACap) {
    // ngtcp2 never closes a peer's one-way stream whose reset arrived before any of its data; this layer
    // gives the credit back itself, for so many such streams, and then withholds it.
    CountingAllocator allocator;
    auto harness = make_real_harness();
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 4;
    server_config.max_reset_first_peer_uni_streams = 40;
    auto pair = connect_counted(*harness, allocator, server_config);
    ASSERT_TRUE(pair.client && pair.server);
    auto held_at_start = allocator.live_bytes;

    int opened = 0;
    auto flood = [&]() -> Task<void> {
        for (;;) {
            auto s = co_await pair.client->open_uni();
            if (!s) co_return;
            ++opened;
            (*s)->reset(9);  // nothing was written: only the reset goes out
        }
    };
    int resets_seen = 0;
    auto drain = [&]() -> Task<void> {
        for (;;) {
            auto r = co_await pair.server->accept_uni();
            if (!r) co_return;
            auto chunk = co_await (*r)->read(16);
            if (!chunk && chunk.error().kind == StreamErrorKind::Reset && chunk.error().code == 9) ++resets_seen;
        }
    };
    asio::co_spawn(harness->io(), flood(), asio::detached);
    asio::co_spawn(harness->io(), drain(), asio::detached);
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
    EXPECT_EQ(counts.left_open_by_library, 40u);
    EXPECT_GE(counts.peer_opened, 40u);
    EXPECT_LE(counts.peer_opened, 40u + 4u);  // the cap, plus at most one credit window
    EXPECT_EQ(static_cast<std::uint64_t>(resets_seen), counts.peer_opened);
    EXPECT_LE(opened, 40 + 4 + 4);
    EXPECT_LE(counts.tracked, 4u);
    auto per_stream = (allocator.live_bytes - held_at_start) / static_cast<std::int64_t>(counts.peer_opened);
    EXPECT_LE(per_stream, kLibraryRecordBytes);
    std::printf("ngtcp2 keeps %lld bytes per stream reset before its data\n", static_cast<long long>(per_stream));
    EXPECT_FALSE(pair.client->error());
    EXPECT_FALSE(pair.server->error());
}

}  // namespace
}  // namespace qm::p2p::testing
