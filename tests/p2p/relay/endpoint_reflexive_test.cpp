// An endpoint learns how its socket looks from outside by asking STUN servers from that socket, tells the
// new address through its address watch, and keeps speaking QUIC on the same socket.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/harness.hpp"
#include "p2p/relay/stun.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p {
namespace {

using qm::p2p::testing::run;
using qm::testing::HoldsValue;
using udp = asio::ip::udp;

// Answers every binding request with the address it is told to tell, as a server behind which the asker is
// seen at that address would.
asio::awaitable<void> answer_with(std::shared_ptr<udp::socket> socket, udp::endpoint told,
                                  std::shared_ptr<int> answered) {
    std::vector<std::uint8_t> buffer(1500);
    for (;;) {
        udp::endpoint from;
        asio::error_code ec;
        auto n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto id = stun::decode_binding_request(std::span(buffer.data(), n));
        if (!id) continue;
        auto reply = stun::encode_binding_response(*id, told);
        socket->send_to(asio::buffer(reply), from, 0, ec);
        ++*answered;
    }
}

TEST(EndpointReflexiveAddress, JoinsTheAddressSetAndQuicGoesOn) {
    auto harness = testing::make_real_harness();
    auto& io = harness->io();
    auto server = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint told(asio::ip::make_address("203.0.113.7"), 4242);
    auto answered = std::make_shared<int>(0);
    asio::co_spawn(io, answer_with(server, told, answered), asio::detached);

    EndpointOptions options;
    options.secret_key = testing::key_from(1);
    options.protocols = {testing::kAlpn};
    options.stun_servers = {server->local_endpoint()};
    auto endpoint = harness->bind(std::move(options));
    ASSERT_THAT(endpoint, HoldsValue());
    auto has_told = [&] {
        auto direct = (*endpoint)->current_addresses().direct;
        return std::find(direct.begin(), direct.end(), told) != direct.end();
    };
    for (int i = 0; i < 50 && !has_told(); ++i) EXPECT_TRUE(run(io, (*endpoint)->addresses_changed()));
    EXPECT_TRUE(has_told());
    EXPECT_GE(*answered, 1);

    // The same socket still carries QUIC both ways.
    auto other = harness->endpoint(2);
    auto [dialled, accepted] =
        run(io, testing::dial_and_accept(*other, **endpoint, harness->address_of(**endpoint), testing::kAlpn, {}, {}));
    ASSERT_THAT(dialled, HoldsValue());
    ASSERT_THAT(accepted, HoldsValue());
    server->close();
    run(io, (*endpoint)->close());
    run(io, other->close());
}

}  // namespace
}  // namespace qm::p2p
