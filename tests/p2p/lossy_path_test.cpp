// The real implementation across a path that loses packets or changes the dialler's address: everything
// goes through a relay on loopback that drops datagrams by rule and can move to a fresh port.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <random>
#include <set>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "p2p/udp_relay.hpp"
#include "support/facility.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;

using namespace asio::experimental::awaitable_operators;

// Short idle timeouts: a connection that misses what it waits for ends within seconds, not at the guard.
TransportConfig quick() {
    TransportConfig config;
    config.idle_timeout = std::chrono::milliseconds(3000);
    config.handshake_timeout = std::chrono::milliseconds(3000);
    return config;
}

Task<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<StreamResult<Bytes>> read_to_end(RecvStream& stream) {
    Bytes all;
    for (;;) {
        auto chunks = co_await stream.read_chunks(64);
        if (!chunks) co_return std::unexpected(chunks.error());
        if (chunks->empty()) co_return all;
        for (auto& chunk : *chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    }
}

// gcc 12 mishandles co_await inside a short-circuit expression and on temporaries: these helpers keep their
// awaits in statements of their own and take their data by value.
Task<bool> send_uni(Connection& connection, Bytes data) {
    auto stream = co_await connection.open_uni();
    if (!stream) co_return false;
    auto written = co_await (*stream)->write_all(data);
    co_return written && (*stream)->finish();
}

Task<std::optional<Bytes>> receive_uni(Connection& connection) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return std::nullopt;
    auto data = co_await read_to_end(**stream);
    if (!data) co_return std::nullopt;
    co_return std::move(*data);
}

// Content that differs from frame to frame and from offset to offset.
Bytes frame_content(std::size_t index, std::size_t size) {
    Bytes out(size);
    std::mt19937 random(static_cast<std::uint32_t>(index) + 1000);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

class LossyPathTest : public ::testing::Test {
  protected:
    // A dialler connected to the server through the relay, the relay passing everything.
    // With `both_families` the server also listens on IPv6 loopback, on a socket of its own.
    void connect(TransportConfig client_config = quick(), TransportConfig server_config = quick(),
                 bool both_families = false) {
        if (both_families) {
            EndpointOptions options;
            options.secret_key = key_from(1);
            options.protocols = {kAlpn};
            options.transport = server_config;
            options.bind_addresses = {SocketAddr(asio::ip::address_v4::loopback(), 0),
                                      SocketAddr(asio::ip::address_v6::loopback(), 0)};
            auto bound = harness_->bind(std::move(options));
            QM_REQUIRE_FACILITY("an IPv6 loopback address", bound.has_value(), "enable IPv6 on lo (::1)");
            server_endpoint_ = *bound;
        } else {
            server_endpoint_ = harness_->endpoint(1, {kAlpn}, server_config);
        }
        client_endpoint_ = harness_->endpoint(2, {kAlpn}, client_config);
        ASSERT_TRUE(server_endpoint_ && client_endpoint_);
        relay_.emplace(io(), server_endpoint_->local_addresses().front());  // IPv4 first
        auto [client, server] =
            run(io(), dial_and_accept(*client_endpoint_, *server_endpoint_,
                                      {server_endpoint_->id(), std::nullopt, {relay_->address()}}, kAlpn,
                                      client_config, server_config));
        ASSERT_THAT(client, HoldsValue());
        ASSERT_THAT(server, HoldsValue());
        client_ = *client;
        server_ = *server;
    }
    asio::io_context& io() { return harness_->io(); }

    void large_frames_through_loss(bool count_from_trace);

    std::unique_ptr<Harness> harness_ = make_real_harness();
    std::shared_ptr<Endpoint> server_endpoint_, client_endpoint_;
    std::optional<UdpRelay> relay_;
    std::shared_ptr<Connection> client_, server_;
};

// Sends large frames through loss both ways, counting lost packets from the packet trace or, without it,
// from the library's per-stream and datagram loss reports; checks every frame and returns the sender's
// statistics.
void LossyPathTest::large_frames_through_loss(bool count_from_trace) {
    constexpr std::size_t kFrames = 8, kFrameSize = 512 * 1024;
    auto sender_config = quick();
    // Less than the frames together: later writes wait for acknowledgements and reuse the freed buffers
    // while earlier frames may still need retransmitting.
    sender_config.send_window = 1024 * 1024;
    sender_config.count_lost_packets = count_from_trace;
    ASSERT_NO_FATAL_FAILURE(connect(sender_config));
    relay_->drop_fraction(Direction::ToServer, 0.03, 7);
    relay_->drop_fraction(Direction::ToClient, 0.03, 11);

    std::map<std::int64_t, std::size_t> frame_of_stream;
    auto sender = [&]() -> Task<bool> {
        std::vector<std::unique_ptr<SendStream>> streams;
        for (std::size_t i = 0; i < kFrames; ++i) {
            auto stream = co_await client_->open_uni();
            if (!stream) co_return false;
            frame_of_stream[(*stream)->id()] = i;
            auto frame = frame_content(i, kFrameSize);
            auto written = co_await (*stream)->write_all(frame);
            if (!written || !(*stream)->finish()) co_return false;
            streams.push_back(std::move(*stream));
        }
        for (auto& stream : streams) {
            auto acked = co_await stream->stopped();
            if (!acked || *acked) co_return false;
        }
        co_return true;
    };
    std::map<std::int64_t, Bytes> received;
    auto receiver = [&]() -> Task<bool> {
        for (std::size_t i = 0; i < kFrames; ++i) {
            auto stream = co_await server_->accept_uni();
            if (!stream) co_return false;
            auto data = co_await read_to_end(**stream);
            if (!data) co_return false;
            received[(*stream)->id()] = std::move(*data);
        }
        co_return true;
    };
    auto [sent, got] =
        run(io(), [&]() -> Task<std::tuple<bool, bool>> { co_return co_await (sender() && receiver()); }());
    EXPECT_TRUE(sent);
    ASSERT_TRUE(got);
    ASSERT_EQ(received.size(), kFrames);
    for (auto& [id, data] : received) {
        ASSERT_TRUE(frame_of_stream.contains(id));
        EXPECT_TRUE(data == frame_content(frame_of_stream[id], kFrameSize)) << "frame on stream " << id;
    }
    EXPECT_GT(relay_->counts(Direction::ToServer).dropped, 0u);
    EXPECT_GT(relay_->counts(Direction::ToClient).dropped, 0u);
    EXPECT_GT(client_->stats().congestion_events, 0u);
    EXPECT_GT(client_->stats().packets_lost, 0u);
}

TEST_F(LossyPathTest, LargeFramesArriveIntactThroughLossBothWays) {
    ASSERT_NO_FATAL_FAILURE(large_frames_through_loss(false));
    // A lost packet counts once for each stream whose data it carried: a packet holds the end of one frame
    // and the start of the next at most.
    EXPECT_LE(client_->stats().packets_lost, 2 * relay_->counts(Direction::ToServer).dropped);
}

TEST_F(LossyPathTest, ThePacketTraceCountsEveryLostPacketOnce) {
    ASSERT_NO_FATAL_FAILURE(large_frames_through_loss(true));
    // Only packets that were lost: each drop towards the server took at most one of the sender's packets.
    EXPECT_LE(client_->stats().packets_lost, relay_->counts(Direction::ToServer).dropped);
}

TEST_F(LossyPathTest, DatagramsAreLostButNeverCorruptedOrDuplicated) {
    constexpr std::uint32_t kCount = 300;
    constexpr std::size_t kSize = 1000;  // one datagram per packet
    ASSERT_NO_FATAL_FAILURE(connect());
    relay_->drop_every(Direction::ToServer, 10);
    relay_->drop_fraction(Direction::ToClient, 0.03, 5);
    auto payload = [](std::uint32_t n) {
        Bytes out = frame_content(n, kSize);
        for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(n >> (8 * k));
        return out;
    };
    for (std::uint32_t n = 0; n < kCount; ++n)
        ASSERT_TRUE(client_->send_datagram(std::make_shared<const Bytes>(payload(n))));

    std::vector<Bytes> datagrams;
    auto collector = [&]() -> Task<void> {
        for (;;) {
            auto d = co_await server_->recv_datagram();
            if (!d) co_return;
            datagrams.push_back(std::move(*d));
        }
    };
    // The stream goes out once every datagram has left the queue, in later packets than all of them, and
    // the relay keeps the order: once the stream's end has arrived every datagram that survived has too.
    auto marker = [&]() -> Task<bool> {
        while (client_->datagram_queued_bytes() > 0) co_await yield();
        auto [sent, got] = co_await (send_uni(*client_, bytes_of("end")) && receive_uni(*server_));
        if (!sent || got != bytes_of("end")) co_return false;
        while (datagrams.size() < server_->stats().datagrams_received) co_await yield();
        co_return true;
    };
    auto done = run(io(), [&]() -> Task<bool> {
        auto result = co_await (marker() || collector());
        co_return result.index() == 0 && std::get<0>(result);
    }());
    ASSERT_TRUE(done);

    std::set<std::uint32_t> seen;
    for (const auto& d : datagrams) {
        ASSERT_EQ(d.size(), kSize);
        std::uint32_t n = d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
        ASSERT_LT(n, kCount);
        EXPECT_TRUE(seen.insert(n).second) << "datagram " << n << " arrived twice";
        EXPECT_TRUE(d == payload(n)) << "datagram " << n << " corrupted";
    }
    EXPECT_LT(datagrams.size(), kCount);
    EXPECT_GT(datagrams.size(), kCount / 2);
    EXPECT_GT(relay_->counts(Direction::ToServer).dropped, 0u);
}

enum class LateTraffic { Datagram, StreamData };

class CloseResendTest : public LossyPathTest, public ::testing::WithParamInterface<LateTraffic> {};

TEST_P(CloseResendTest, PeerThatMissedTheCloseLearnsItFromItsNextPacket) {
    ASSERT_NO_FATAL_FAILURE(connect());
    relay_->block(Direction::ToServer, true);
    auto dropped_before = relay_->counts(Direction::ToServer).dropped;
    client_->close(42);
    run(io(),
        relay_->wait_until([&] { return relay_->counts(Direction::ToServer).dropped > dropped_before; }));
    ASSERT_FALSE(server_->error()) << "the close was not lost";

    relay_->block(Direction::ToServer, false);
    std::optional<std::unique_ptr<SendStream>> late_stream;
    auto server_ended = run(io(), [&]() -> Task<ConnectionError> {
        if (GetParam() == LateTraffic::Datagram) {
            EXPECT_TRUE(server_->send_datagram(std::make_shared<const Bytes>(bytes_of("anyone there?"))));
        } else {
            auto stream = co_await server_->open_uni();
            require_value(stream);
            if (stream) {
                auto data = bytes_of("anyone there?");
                auto written = co_await (*stream)->write_all(data);
                EXPECT_THAT(written, HoldsValue());
                late_stream = std::move(*stream);
            }
        }
        co_return co_await server_->closed();
    }());
    EXPECT_EQ(server_ended, (ConnectionError{CloseKind::ApplicationClosed, 42})) << describe(server_ended);
}

INSTANTIATE_TEST_SUITE_P(LateTraffic, CloseResendTest,
                         ::testing::Values(LateTraffic::Datagram, LateTraffic::StreamData),
                         [](const auto& info) {
                             return info.param == LateTraffic::Datagram ? "Datagram" : "StreamData";
                         });

TEST_F(LossyPathTest, RebindingMovesTheServerToTheNewAddress) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto exchange = [&](std::string_view up, std::string_view down) -> Task<bool> {
        auto [sent, got] = co_await (send_uni(*client_, bytes_of(up)) && receive_uni(*server_));
        if (!sent || got != bytes_of(up)) co_return false;
        auto [back, answer] = co_await (send_uni(*server_, bytes_of(down)) && receive_uni(*client_));
        co_return back&& answer == bytes_of(down);
    };
    ASSERT_TRUE(run(io(), exchange("before", "ack before")));
    auto old_address = relay_->server_facing();
    bool changed = false;
    auto watch = [&]() -> Task<void> {
        co_await server_->path_changed();
        changed = true;
    };
    auto moved = run(io(), [&]() -> Task<bool> {
        relay_->rebind();
        co_return co_await (exchange("after", "ack after") && watch());
    }());
    EXPECT_TRUE(moved);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(server_->error()) << describe(*server_->error());
    auto paths = server_->paths();
    ASSERT_TRUE(paths.selected);
    auto selected = std::find_if(paths.paths.begin(), paths.paths.end(),
                                 [&](const PathInfo& p) { return p.id == *paths.selected; });
    ASSERT_NE(selected, paths.paths.end());
    EXPECT_EQ(selected->remote, relay_->server_facing());
    EXPECT_NE(selected->remote, old_address);
    // Traffic keeps flowing on the new path. The port the dialler left hears only the few challenges with
    // which the server checks the old path after an apparent migration, as QUIC requires; no data.
    auto stale = relay_->stale();
    EXPECT_TRUE(run(io(), exchange("later", "ack later")));
    EXPECT_LE(relay_->stale() - stale, 3u);
}

// A closed connection's close goes again only to where it went: late packets with its ids from another
// address (the relay's side after a rebinding) get no answer, so that nobody can aim it elsewhere.
TEST_F(LossyPathTest, AClosedConnectionAnswersLatePacketsOnlyFromWhereItsCloseWent) {
    ASSERT_NO_FATAL_FAILURE(connect());
    relay_->block(Direction::ToClient, true);  // the client misses the close and goes on sending
    server_->close(0x11);
    const auto answered = relay_->counts(Direction::ToClient).dropped + 1;
    ASSERT_TRUE(run(io(), send_uni(*client_, bytes_of("late"))));
    run(io(), relay_->wait_until([&] { return relay_->counts(Direction::ToClient).dropped >= answered; }));
    EXPECT_GE(relay_->counts(Direction::ToClient).dropped, answered);  // the close, again

    relay_->rebind();
    const auto arrived = relay_->counts(Direction::ToServer).passed + 1;
    ASSERT_TRUE(run(io(), send_uni(*client_, bytes_of("later"))));
    run(io(), relay_->wait_until([&] { return relay_->counts(Direction::ToServer).passed >= arrived; }));
    settle(io());
    EXPECT_EQ(relay_->stale(), 0u);  // nothing went back towards the side given up
}

TEST_F(LossyPathTest, FailedValidationOfANewAddressFallsBackToTheOldOne) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto old_address = relay_->server_facing();
    // The dialler appears at a new address that never answers: the server moves there, challenges it in
    // vain, and falls back to the address it came from.
    relay_->block(Direction::ToClient, true);
    relay_->rebind();
    auto passed = relay_->counts(Direction::ToServer).passed;
    EXPECT_TRUE(client_->send_datagram(std::make_shared<const Bytes>(bytes_of("from a new port"))));
    run(io(), relay_->wait_until([&] { return relay_->counts(Direction::ToServer).passed > passed; }));
    relay_->block(Direction::ToServer, true);
    auto selected_remote = [&]() -> std::optional<SocketAddr> {
        auto paths = server_->paths();
        if (!paths.selected) return std::nullopt;
        for (const auto& p : paths.paths)
            if (p.id == *paths.selected) return p.remote;
        return std::nullopt;
    };
    // What the server sends now goes to the new address, within what the client's packet allows there.
    EXPECT_TRUE(server_->send_datagram(std::make_shared<const Bytes>(Bytes(1000, 0x5a))));
    run(io(), relay_->wait_until([&] { return selected_remote() == old_address; }));  // the fall back
    auto stale = relay_->stale();
    EXPECT_TRUE(server_->send_datagram(std::make_shared<const Bytes>(Bytes(1000, 0x5b))));
    run(io(), relay_->wait_until([&] { return relay_->stale() > stale; }));  // sent to the old address

    // The close goes where the server now sends, not to the address that failed.
    stale = relay_->stale();
    auto dropped = relay_->counts(Direction::ToClient).dropped;
    server_->close(9);
    run(io(), relay_->wait_until([&] {
        return relay_->stale() > stale || relay_->counts(Direction::ToClient).dropped > dropped;
    }));
    EXPECT_GT(relay_->stale(), stale);
}

TEST_F(LossyPathTest, PacketsArrivingOnTheOtherFamilysSocketAreAnsweredFromIt) {
    ASSERT_NO_FATAL_FAILURE(connect(quick(), quick(), true));
    if (IsSkipped()) return;
    SocketAddr v6;
    for (const auto& address : server_endpoint_->local_addresses())
        if (address.address().is_v6()) v6 = address;
    ASSERT_TRUE(v6.address().is_v6());
    // The dialler's packets now reach the server's IPv6 socket, from an IPv6 address.
    relay_->move_to(v6);
    auto echoed = run(io(), [&]() -> Task<bool> {
        if (!client_->send_datagram(std::make_shared<const Bytes>(bytes_of("over v6")))) co_return false;
        auto got = co_await server_->recv_datagram();
        if (!got || *got != bytes_of("over v6")) co_return false;
        if (!server_->send_datagram(std::make_shared<const Bytes>(bytes_of("back")))) co_return false;
        auto back = co_await client_->recv_datagram();
        if (!back || *back != bytes_of("back")) co_return false;
        auto sent = co_await send_uni(*client_, frame_content(1, 200'000));
        auto received = co_await receive_uni(*server_);
        co_return sent && received == frame_content(1, 200'000);
    }());
    EXPECT_TRUE(echoed);
    auto paths = server_->paths();
    ASSERT_TRUE(paths.selected);
    EXPECT_TRUE(paths.paths[*paths.selected].remote.address().is_v6());
    EXPECT_FALSE(server_->error());
    EXPECT_FALSE(client_->error());
}

}  // namespace
}  // namespace qm::p2p::testing
