// QUIC connections through a relay: two endpoints that know nothing of each other's addresses log in at the
// same relay, one dials the other by key and relay URL, and streams and datagrams cross the relay.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/harness.hpp"
#include "p2p/relay/test_certificates.hpp"
#include "p2p/relay_connection.hpp"
#include "p2p/relay_server.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::p2p {
namespace {

using qm::p2p::testing::run;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using namespace std::chrono_literals;

// Every host is the loopback address, as a DNS server for the test's relay would answer.
class LoopbackResolver final : public Resolver {
public:
    Task<P2pResult<std::vector<asio::ip::address>>> resolve(std::string) override {
        co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    }
};

// The test's relay server, with certificates made for it, and endpoints logged in there.
class RelayWorld {
public:
    // False (with a failure recorded) when the certificates or the server could not be made.
    bool start() {
        auto made = testing::make_certificates();
        EXPECT_TRUE(made) << "certtool could not make the test certificates";
        if (!made) return false;
        certificates_.emplace(std::move(*made));
        RelayServerOptions options;
        options.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        options.host_name = testing::kRelayHost;
        options.certificate_chain = certificates_->chain;
        options.private_key = certificates_->key;
        auto server = RelayServer::start(harness_->io().get_executor(), options);
        EXPECT_THAT(server, HoldsValue());
        if (!server) return false;
        server_ = *server;
        relay_url_ = "https://relay.test:" + std::to_string(server_->local_endpoint().port());
        return true;
    }
    ~RelayWorld() {
        for (auto& endpoint : endpoints_) run(harness_->io(), endpoint->close());
        if (server_) server_->close();
        testing::settle(harness_->io(), 100ms);
    }

    // An endpoint whose relay map is the test's relay, once it is logged in there.
    std::shared_ptr<Endpoint> logged_in(std::uint8_t key, const char* bind = "127.0.0.1") {
        EndpointOptions options;
        options.bind_addresses = {SocketAddr(asio::ip::make_address(bind), 0)};
        options.secret_key = testing::key_from(key);
        options.protocols = {testing::kAlpn};
        options.resolver = std::make_shared<LoopbackResolver>();
        options.relays.emplace();
        options.relays->add(relay_url_);
        options.relay_ca_file = certificates_->ca;
        auto bound = harness_->bind(std::move(options));
        EXPECT_THAT(bound, HoldsValue());
        if (!bound) return nullptr;
        auto endpoint = *bound;
        endpoints_.push_back(endpoint);
        for (int i = 0; i < 20 && !endpoint->current_addresses().relay_url; ++i)
            (void)run(harness_->io(), endpoint->addresses_changed());
        EXPECT_EQ(endpoint->current_addresses().relay_url, relay_url_);
        return endpoint;
    }

    // `from` dials `to` by key and relay URL alone and `to` accepts: the dialler's and the acceptor's
    // connections, or nullopt (with the failure recorded).
    struct Relayed {
        std::shared_ptr<Connection> client, server;
    };
    std::optional<Relayed> connect_through_relay(Endpoint& from, Endpoint& to) {
        auto& io = harness_->io();
        auto dial = from.connect(PeerAddr{to.id(), relay_url_, {}}, testing::kAlpn, {});
        EXPECT_THAT(dial, HoldsValue());
        auto incoming = run(io, to.accept_next());
        EXPECT_TRUE(incoming);
        if (!dial || !incoming) return std::nullopt;
        auto accepting = incoming->accept({});
        EXPECT_THAT(accepting, HoldsValue());
        if (!accepting) return std::nullopt;
        auto client = run(io, (*dial)->established());
        auto server = run(io, (*accepting)->established());
        EXPECT_THAT(client, HoldsValue());
        EXPECT_THAT(server, HoldsValue());
        if (!client || !server) return std::nullopt;
        return Relayed{*client, *server};
    }

    std::unique_ptr<testing::Harness> harness_ = testing::make_real_harness();
    std::optional<testing::Certificates> certificates_;
    std::shared_ptr<RelayServer> server_;
    std::string relay_url_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

class RelayPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_FACILITY("GnuTLS's certtool", testing::have_certtool(), qm::testing::package("gnutls-bin"));
        ASSERT_TRUE(world_.start());
    }
    std::shared_ptr<Endpoint> logged_in(std::uint8_t key, const char* bind = "127.0.0.1") {
        return world_.logged_in(key, bind);
    }

    RelayWorld world_;
    std::unique_ptr<testing::Harness>& harness_ = world_.harness_;
    std::optional<testing::Certificates>& certificates_ = world_.certificates_;
    std::shared_ptr<RelayServer>& server_ = world_.server_;
    std::string& relay_url_ = world_.relay_url_;
};

Task<std::string> echo_once(std::shared_ptr<Connection> server) {
    auto stream = co_await server->accept_bi();
    if (!stream) co_return "accept failed";
    for (;;) {
        auto data = co_await stream->recv->read(1 << 16);
        if (!data) co_return "read failed";
        if (data->empty()) break;
        if (!co_await stream->send->write_all(*data)) co_return "write failed";
    }
    (void)stream->send->finish();
    (void)co_await stream->send->stopped();
    co_return "";
}

// Through the relay: the dialler knows only the peer's key and relay. One side has only an IPv4 socket and
// the other only an IPv6 one, so no direct path can ever form and the connection stays relayed.
TEST_F(RelayPathTest, PeersWithNoDirectAddressConnectThroughTheRelay) {
    auto alice = logged_in(1, "127.0.0.1");
    auto bob = logged_in(2, "::1");
    ASSERT_TRUE(alice && bob);
    auto& io = harness_->io();

    auto dial = alice->connect(PeerAddr{bob->id(), relay_url_, {}}, testing::kAlpn, {});
    ASSERT_THAT(dial, HoldsValue());
    auto incoming = run(io, bob->accept_next());
    ASSERT_TRUE(incoming);
    auto seen = incoming->remote();
    auto* remote = std::get_if<RelayRemote>(&seen);
    ASSERT_NE(remote, nullptr) << "an attempt through the relay names the relay and the relay-verified key";
    EXPECT_EQ(remote->relay_url, relay_url_);
    EXPECT_EQ(remote->claimed_id, alice->id());
    auto accepting = incoming->accept({});
    ASSERT_THAT(accepting, HoldsValue());
    auto client = run(io, (*dial)->established());
    auto server = run(io, (*accepting)->established());
    ASSERT_THAT(client, HoldsValue());
    ASSERT_THAT(server, HoldsValue());
    EXPECT_EQ((*server)->remote_identity(), alice->id());

    // A stream there and back, larger than one packet, and a datagram each way.
    testing::Spawned<std::string> echo(io, echo_once(*server));
    Bytes message(20000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
    auto exchange = [&]() -> Task<Bytes> {
        auto stream = co_await (*client)->open_bi();
        if (!stream) co_return Bytes{};
        if (!co_await stream->send->write_all(message)) co_return Bytes{};
        (void)stream->send->finish();
        Bytes back;
        for (;;) {
            auto chunk = co_await stream->recv->read(1 << 16);
            if (!chunk || chunk->empty()) break;
            back.insert(back.end(), chunk->begin(), chunk->end());
        }
        co_return back;
    };
    EXPECT_EQ(run(io, exchange()), message);
    testing::settle(io, 200ms);
    ASSERT_TRUE(echo.done());
    EXPECT_EQ(*echo.result(), "");

    auto ping = std::make_shared<const Bytes>(testing::bytes_of("ping"));
    ASSERT_THAT((*client)->send_datagram(ping), HoldsValue());
    EXPECT_THAT(run(io, (*server)->recv_datagram()), HoldsValue(*ping));
    auto pong = std::make_shared<const Bytes>(testing::bytes_of("pong"));
    ASSERT_THAT((*server)->send_datagram(pong), HoldsValue());
    EXPECT_THAT(run(io, (*client)->recv_datagram()), HoldsValue(*pong));

    for (const auto& side : {*client, *server}) {
        auto paths = side->paths();
        ASSERT_EQ(paths.paths.size(), 1u);
        EXPECT_EQ(paths.paths[0].kind, PathKind::Relay);
        EXPECT_EQ(paths.selected, std::optional<std::uint64_t>(0));
    }
    EXPECT_GT(server_->stats().forwarding.forwarded_packets, 20u);
}

// Carries one endpoint's UDP packets through a relay session logged in under another key, as a peer that
// logged in with one key and speaks QUIC with another would.
Task<void> bridge(std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<RelayConnection> session,
                  PeerId to) {
    auto dialler = std::make_shared<asio::ip::udp::endpoint>();
    auto from_relay = [](std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<RelayConnection> session,
                         std::shared_ptr<asio::ip::udp::endpoint> dialler) -> Task<void> {
        for (;;) {
            auto packet = co_await session->receive();
            if (!packet) co_return;
            asio::error_code ec;
            socket->send_to(asio::buffer(packet->packet), *dialler, 0, ec);
        }
    };
    asio::co_spawn(socket->get_executor(), from_relay(socket, session, dialler), asio::detached);
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        asio::error_code ec;
        auto n = co_await socket->async_receive_from(asio::buffer(buffer), *dialler,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        (void)session->send(to, std::span(buffer).first(n));
    }
}

TEST_F(RelayPathTest, APeerMustPresentTheKeyItLoggedInToTheRelayWith) {
    auto bob = logged_in(2);
    ASSERT_TRUE(bob);
    auto& io = harness_->io();
    RelayDialOptions dial;
    dial.host = testing::kRelayHost;
    dial.port = server_->local_endpoint().port();
    dial.addresses = {asio::ip::make_address("127.0.0.1")};
    dial.ca_file = certificates_->ca;
    std::array<std::uint8_t, 32> claimed_seed{};
    claimed_seed.fill(7);
    auto session = run(io, RelayConnection::connect(dial, std::make_shared<proto::Ed25519Signer>(claimed_seed)));
    ASSERT_THAT(session, HoldsValue());
    auto shared_session = std::shared_ptr<RelayConnection>(std::move(*session));
    auto socket = std::make_shared<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, bridge(socket, shared_session, bob->id()), asio::detached);

    auto mallory = harness_->endpoint(5);  // speaks QUIC under key 5, logged in to the relay under key 7
    auto dialling = mallory->connect(PeerAddr{bob->id(), std::nullopt, {socket->local_endpoint()}}, testing::kAlpn,
                                     {});
    ASSERT_THAT(dialling, HoldsValue());
    auto incoming = run(io, bob->accept_next());
    ASSERT_TRUE(incoming);
    auto seen = incoming->remote();
    auto* remote = std::get_if<RelayRemote>(&seen);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->claimed_id, testing::key_from(7).public_key());
    auto accepting = incoming->accept({});
    ASSERT_THAT(accepting, HoldsValue());
    EXPECT_THAT(run(io, (*accepting)->established()), HoldsError());
    EXPECT_THAT(run(io, (*dialling)->established()), HoldsError());
    socket->close();
    shared_session->close();
    run(io, mallory->close());
}

bool on(Connection& c, PathKind kind) { return c.paths().paths.at(0).kind == kind; }

// Waits, a bounded number of path changes, until the selected path is of `kind`; whether it is.
bool reaches(asio::io_context& io, Connection& c, PathKind kind) {
    for (int i = 0; i < 20 && !on(c, kind); ++i) run(io, c.path_changed());
    return on(c, kind);
}

// Both peers can reach each other: the connection starts on the relay, the peers tell each other their
// addresses through it, and the dialler moves the connection to the direct path; a stream open across the
// move carries on intact.
TEST_F(RelayPathTest, ARelayedConnectionMovesToADirectPathThatAnswers) {
    auto alice = logged_in(1);
    auto bob = logged_in(2);
    ASSERT_TRUE(alice && bob);
    auto& io = harness_->io();
    auto pair = world_.connect_through_relay(*alice, *bob);
    ASSERT_TRUE(pair);
    auto client = &pair->client, server = &pair->server;
    testing::Spawned<std::string> echo(io, echo_once(*server));
    auto stream = run(io, (*client)->open_bi());
    ASSERT_THAT(stream, HoldsValue());
    Bytes first(5000, 0x11), second(70000, 0x22);
    ASSERT_THAT(run(io, stream->send->write_all(first)), HoldsValue());

    ASSERT_TRUE(reaches(io, **client, PathKind::Direct));
    auto paths = (*client)->paths();
    EXPECT_EQ(paths.paths.at(0).remote, bob->local_addresses().at(0));
    ASSERT_EQ(paths.paths.size(), 2u) << "the relay path is kept as the way back";
    EXPECT_EQ(paths.paths[1].kind, PathKind::Relay);
    EXPECT_EQ(paths.selected, std::optional<std::uint64_t>(0));

    ASSERT_THAT(run(io, stream->send->write_all(second)), HoldsValue());
    (void)stream->send->finish();
    Bytes back;
    for (;;) {
        auto chunk = run(io, stream->recv->read(1 << 16));
        ASSERT_THAT(chunk, HoldsValue());
        if (chunk->empty()) break;
        back.insert(back.end(), chunk->begin(), chunk->end());
    }
    Bytes sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    EXPECT_EQ(back, sent);
    EXPECT_TRUE(reaches(io, **server, PathKind::Direct));
    auto ping = std::make_shared<const Bytes>(testing::bytes_of("direct"));
    ASSERT_THAT((*client)->send_datagram(ping), HoldsValue());
    EXPECT_THAT(run(io, (*server)->recv_datagram()), HoldsValue(*ping));
}

// Reads a stream to its end; what was read, or nullopt on an error.
Task<std::optional<Bytes>> read_to_end(RecvStream& stream) {
    Bytes out;
    for (;;) {
        auto chunk = co_await stream.read(1 << 16);
        if (!chunk) co_return std::nullopt;
        if (chunk->empty()) co_return out;
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
}

// When the direct path stops carrying packets (here every UDP datagram in the namespace is dropped, while the
// relay's TCP goes on), the dialler goes back to the relay path and the stream carries on. In a network
// namespace of the test's own, so that the rule drops nothing else.
TEST(RelayPathFallback, AConnectionGoesBackToTheRelayWhenTheDirectPathFallsSilent) {
    QM_REQUIRE_FACILITY("GnuTLS's certtool", testing::have_certtool(), qm::testing::package("gnutls-bin"));
    QM_REQUIRE_FACILITY("nft", qm::testing::debian_system("command -v nft >/dev/null 2>&1") == 0,
                        qm::testing::package("nftables"));
    bool made_namespace = false;
    std::thread in_namespace([&] {
        if (::unshare(CLONE_NEWNET) != 0 || qm::testing::debian_system("ip link set lo up") != 0) return;
        made_namespace = true;
        RelayWorld world;
        ASSERT_TRUE(world.start());
        auto alice = world.logged_in(1);
        auto bob = world.logged_in(2);
        ASSERT_TRUE(alice && bob);
        auto& io = world.harness_->io();
        auto pair = world.connect_through_relay(*alice, *bob);
        ASSERT_TRUE(pair);
        auto client = &pair->client, server = &pair->server;
        testing::Spawned<std::string> echo(io, echo_once(*server));
        auto stream = run(io, (*client)->open_bi());
        ASSERT_THAT(stream, HoldsValue());
        ASSERT_TRUE(reaches(io, **client, PathKind::Direct));

        ASSERT_EQ(qm::testing::debian_system(
                      "nft add table inet quiet && nft add chain inet quiet out "
                      "'{ type filter hook output priority 0; }' && nft add rule inet quiet out meta l4proto "
                      "udp drop"),
                  0)
            << "nft could not drop UDP in the namespace";
        Bytes message(30000, 0x5a);
        ASSERT_THAT(run(io, stream->send->write_all(message)), HoldsValue());
        (void)stream->send->finish();
        auto back = run(io, read_to_end(*stream->recv));
        EXPECT_EQ(back, std::optional<Bytes>(message));
        EXPECT_TRUE(on(**client, PathKind::Relay));
        EXPECT_TRUE(reaches(io, **server, PathKind::Relay));
    });
    in_namespace.join();
    if (!made_namespace) {
        QM_REQUIRE_FACILITY("network namespaces (root)", false, "run as root: the test makes a network namespace");
    }
}

TEST_F(RelayPathTest, ARelayOutsideTheMapOrABadRelayUrlIsRefused) {
    auto alice = logged_in(1);
    ASSERT_TRUE(alice);
    auto bob_id = testing::key_from(2).public_key();
    EXPECT_THAT(alice->connect(PeerAddr{bob_id, "https://elsewhere.test", {}}, testing::kAlpn, {}),
                HoldsError(P2pError::NoAddress));
    EXPECT_THAT(alice->connect(PeerAddr{bob_id, "not a url", {}}, testing::kAlpn, {}),
                HoldsError(P2pError::NoAddress));

    EndpointOptions options;
    options.secret_key = testing::key_from(3);
    options.protocols = {testing::kAlpn};
    options.relays.emplace();
    options.relays->add("ftp://relay.test");
    EXPECT_THAT(harness_->bind(std::move(options)), HoldsError(P2pError::InvalidConfig));
}

}  // namespace
}  // namespace qm::p2p
