// What the accept path puts on the wire for a source's first Initial and for a refused one, read from a
// plain UDP socket that stands between a real client and the real endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "p2p/endpoint_builder.hpp"
#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using qm::testing::HoldsValue;

using Packet = std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>;

// QUIC v1 long headers: the form and fixed bits, then the packet type (0 Initial, 3 Retry).
int long_header_type(const std::vector<std::uint8_t>& packet) {
    if (packet.empty() || (packet[0] & 0xC0) != 0xC0) return -1;
    return (packet[0] >> 4) & 0x3;
}

class RetryWireTest : public ::testing::Test {
  protected:
    std::optional<Packet> receive_within(std::chrono::milliseconds limit) {
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        tap_.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::error_code error;
            const auto n = tap_.receive_from(asio::buffer(buffer), from, 0, error);
            if (!error) {
                buffer.resize(n);
                return Packet{buffer, from};
            }
            p2p::testing::step(io_, nullptr);
        }
        return std::nullopt;
    }
    std::optional<Packet> receive() { return receive_within(std::chrono::seconds(5)); }

    asio::io_context io_;
    asio::ip::udp::socket tap_{io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(RetryWireTest, FirstInitialGetsARetryAndAFloodingSourceIsRefusedBeforeAnyTls) {
    auto bound = run(io_, bind_endpoint({}, key_from(1)));
    ASSERT_THAT(bound, HoldsValue());
    auto server = *bound;
    p2p::EndpointBuilder builder;
    builder.secret_key(key_from(2)).protocols({media_protocol()});
    auto client = builder.bind(io_.get_executor());
    ASSERT_THAT(client, HoldsValue());
    const auto tap_address = tap_.local_endpoint();
    auto& quic = *server->shared->endpoint();

    // The tap plays the server's address: the client's packets reach it, and it hands them on.
    auto connecting = (*client)->connect({server->shared->id(), std::nullopt, {tap_address}}, media_protocol(), {});
    ASSERT_THAT(connecting, HoldsValue());
    auto initial = receive();
    ASSERT_TRUE(initial);
    ASSERT_EQ(long_header_type(initial->first), 0);
    p2p::inject_datagram(quic, initial->first, tap_address);
    auto answer = receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(long_header_type(answer->first), 3) << "a Retry";
    EXPECT_EQ(server->admission_state->with_state([](AdmissionState& s) { return s.per_source_entries(); }), 0u)
        << "nothing recorded before the address is validated";

    // With the Retry passed on, the client's next Initial carries its token; the source is under a penalty,
    // so the answer is the refusal: an Initial (CONNECTION_CLOSE), never a handshake.
    server->admission_state->penalize_source(SourceKey::ipv4({127, 0, 0, 1}), rt::clock_for(io_.get_executor())->now());
    tap_.send_to(asio::buffer(answer->first), initial->second);
    auto second = receive();
    ASSERT_TRUE(second);
    ASSERT_EQ(long_header_type(second->first), 0);
    p2p::inject_datagram(quic, second->first, tap_address);
    auto refusal = receive();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(long_header_type(refusal->first), 0);
    EXPECT_EQ(server->admission_state->open_pool().available_permits(), 8u) << "no handshake was started";

    connecting->reset();
    run(io_, (*client)->close());
    run(io_, close_endpoint(*server));
}

}  // namespace
}  // namespace qm::transport
