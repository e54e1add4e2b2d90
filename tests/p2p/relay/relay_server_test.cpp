// The relay server and client over real TLS on loopback, with certificates made by certtool: logins, packet
// forwarding by key, refusals, certificate checks, the upgrade's answers, timeouts and floods.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/harness.hpp"
#include "p2p/relay/auth.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "p2p/relay/test_certificates.hpp"
#include "p2p/relay/upgrade.hpp"
#include "p2p/relay_connection.hpp"
#include "p2p/relay_server.hpp"
#include "p2p/tls_stream.hpp"
#include "p2p/wire_capture.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "support/test_dirs.hpp"

namespace qm::p2p {
namespace {

using asio::ip::tcp;
using qm::p2p::testing::Certificates;
using qm::p2p::testing::have_certtool;
using qm::p2p::testing::make_certificates;
using qm::p2p::testing::run;
using qm::p2p::testing::wire::Child;
using qm::p2p::testing::wire::TempDir;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using namespace std::chrono_literals;

using qm::p2p::testing::kRelayHost;
constexpr const char* kHost = kRelayHost;

std::shared_ptr<const proto::Signer> signer_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return std::make_shared<proto::Ed25519Signer>(seed);
}

class RelayServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QM_REQUIRE_FACILITY("GnuTLS's certtool", have_certtool(), qm::testing::package("gnutls-bin"));
        auto made = make_certificates();
        ASSERT_TRUE(made) << "certtool could not make the test certificates";
        certificates_.emplace(std::move(*made));
    }

    void start(RelayServerOptions options = {}) {
        options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        options.host_name = kHost;
        options.certificate_chain = certificates_->chain;
        options.private_key = certificates_->key;
        auto server = RelayServer::start(io_.get_executor(), options,
                                         [this](const RelayEvent& e) { events_.push_back(e); });
        ASSERT_THAT(server, HoldsValue());
        server_ = *server;
    }
    void TearDown() override {
        if (server_) server_->close();
        testing::settle(io_);
    }

    RelayDialOptions dial_options() const {
        RelayDialOptions options;
        options.host = kHost;
        options.port = server_->local_endpoint().port();
        options.addresses = {asio::ip::make_address("127.0.0.1")};
        options.ca_file = certificates_->ca;
        options.step_timeout = 5s;
        return options;
    }

    std::expected<std::unique_ptr<RelayConnection>, RelayFailure> connect(
        std::uint8_t key, std::optional<RelayDialOptions> options = {}) {
        return run(io_, RelayConnection::connect(options.value_or(dial_options()), signer_from(key)));
    }

    bool saw(RelayEventKind kind) const {
        return std::any_of(events_.begin(), events_.end(),
                           [&](const RelayEvent& e) { return e.kind == kind; });
    }

    asio::io_context io_;
    std::optional<Certificates> certificates_;
    std::shared_ptr<RelayServer> server_;
    std::vector<RelayEvent> events_;
};

TEST_F(RelayServerTest, ForwardsPacketsBetweenLoggedInClientsByKey) {
    start();
    auto alice = connect(1);
    auto bob = connect(2);
    ASSERT_THAT(alice, HoldsValue());
    ASSERT_THAT(bob, HoldsValue());
    auto alice_key = signer_from(1)->public_key();
    auto bob_key = signer_from(2)->public_key();
    std::vector<std::uint8_t> packet(1200);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((*alice)->send(bob_key, packet));
    for (int i = 0; i < 50; ++i) {
        auto got = run(io_, (*bob)->receive());
        ASSERT_THAT(got, HoldsValue());
        EXPECT_EQ(got->source, alice_key);
        EXPECT_EQ(got->packet, packet);
    }
    ASSERT_TRUE((*bob)->send(alice_key, std::span(packet).first(10)));
    auto back = run(io_, (*alice)->receive());
    ASSERT_THAT(back, HoldsValue());
    EXPECT_EQ(back->source, bob_key);
    EXPECT_EQ(back->packet.size(), 10u);

    // A key nobody holds: dropped, and the sender told.
    auto nobody = signer_from(9)->public_key();
    ASSERT_TRUE((*alice)->send(nobody, packet));
    ASSERT_TRUE((*alice)->send(bob_key, packet));
    ASSERT_THAT(run(io_, (*bob)->receive()), HoldsValue());
    testing::settle(io_, 200ms);
    EXPECT_EQ((*alice)->take_unknown_peers(), std::vector<proto::PeerId>{nobody});
    EXPECT_EQ(server_->stats().forwarding.forwarded_packets, 52u);
    EXPECT_TRUE(saw(RelayEventKind::LoggedIn));
}

TEST_F(RelayServerTest, ASecondLoginWithTheSameKeyReplacesTheFirst) {
    start();
    auto first = connect(1);
    ASSERT_THAT(first, HoldsValue());
    auto second = connect(1);
    ASSERT_THAT(second, HoldsValue());
    EXPECT_THAT(run(io_, (*first)->receive()), HoldsError(RelayFailure::Closed));
    auto bob = connect(2);
    ASSERT_THAT(bob, HoldsValue());
    std::vector<std::uint8_t> packet(100, 1);
    ASSERT_TRUE((*bob)->send(signer_from(1)->public_key(), packet));
    EXPECT_THAT(run(io_, (*second)->receive()), HoldsValue());
    EXPECT_TRUE(saw(RelayEventKind::Replaced));
}

TEST_F(RelayServerTest, ALoginBeyondTheClientLimitIsRefusedAsBusy) {
    RelayServerOptions options;
    options.limits.max_clients = 1;
    start(options);
    auto first = connect(1);
    ASSERT_THAT(first, HoldsValue());
    EXPECT_THAT(connect(2), HoldsError(RelayFailure::LoginRefused));
    EXPECT_TRUE(saw(RelayEventKind::LoginRefused));
    EXPECT_EQ(server_->stats().clients, 1u);
}

TEST_F(RelayServerTest, TheClientChecksTheCertificate) {
    start();
    auto wrong_ca = dial_options();
    wrong_ca.ca_file = certificates_->other_ca;
    EXPECT_THAT(connect(1, wrong_ca), HoldsError(RelayFailure::Tls));
    auto wrong_name = dial_options();
    wrong_name.host = "other.test";
    EXPECT_THAT(connect(1, wrong_name), HoldsError(RelayFailure::Tls));
    auto missing_ca = dial_options();
    missing_ca.ca_file = certificates_->dir.path() / "absent.pem";
    EXPECT_THAT(connect(1, missing_ca), HoldsError(RelayFailure::Credentials));
    auto nothing_listens = dial_options();
    nothing_listens.port = 1;
    EXPECT_THAT(connect(1, nothing_listens), HoldsError(RelayFailure::Connect));
    EXPECT_EQ(server_->stats().clients, 0u);
}

// A hand-made client that speaks TLS to the relay and then whatever a test wants it to say.
class RawClient {
  public:
    static asio::awaitable<std::unique_ptr<RawClient>> open(tcp::endpoint at, std::filesystem::path ca) {
        auto executor = co_await asio::this_coro::executor;
        tcp::socket socket(executor);
        asio::error_code ec;
        co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return nullptr;
        auto credentials = X509Credentials::client(ca);
        if (!credentials) co_return nullptr;
        auto stream = TlsStream::make(std::move(socket), *credentials, std::string(kHost));
        if (!stream || !co_await (*stream)->handshake()) co_return nullptr;
        auto client = std::make_unique<RawClient>();
        client->stream = std::move(*stream);
        co_return client;
    }
    asio::awaitable<bool> write(std::string_view text) {
        co_return (co_await stream->write_all(
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
            .has_value();
    }
    asio::awaitable<bool> write(const relay::Frame& frame) {
        std::vector<std::uint8_t> bytes;
        if (!relay::encode_frame(frame, bytes)) co_return false;
        co_return (co_await stream->write_all(bytes)).has_value();
    }
    // The upgrade; the challenge of the relay's ServerHello.
    asio::awaitable<std::optional<relay::ServerHello>> hello() {
        if (!co_await write(relay::upgrade_request(kHost))) co_return std::nullopt;
        std::string head;
        std::vector<std::uint8_t> buffer(4096);
        while (!relay::http_head_size(head)) {
            auto n = co_await stream->read_some(buffer);
            if (!n || *n == 0) co_return std::nullopt;
            head.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        auto size = *relay::http_head_size(head);
        std::vector<std::uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(size), head.end());
        reader.push(rest);
        auto hello = co_await next_frame(buffer);
        if (!hello || !std::holds_alternative<relay::ServerHello>(*hello)) co_return std::nullopt;
        co_return std::get<relay::ServerHello>(*hello);
    }
    // Sends `login` and returns the relay's answer.
    asio::awaitable<std::optional<relay::Frame>> answer_to(const relay::ClientAuth& login) {
        if (!co_await write(login)) co_return std::nullopt;
        std::vector<std::uint8_t> buffer(4096);
        co_return co_await next_frame(buffer);
    }
    // The upgrade and a login with `signer`'s own key; true once the relay accepted it.
    asio::awaitable<bool> login(const proto::Signer& signer) {
        auto challenge = co_await hello();
        if (!challenge) co_return false;
        auto answer = co_await answer_to(relay::sign_relay_login(signer, kHost, challenge->challenge));
        co_return answer&& std::holds_alternative<relay::AuthAccepted>(*answer);
    }
    asio::awaitable<std::optional<relay::Frame>> next_frame(std::vector<std::uint8_t>& buffer) {
        for (;;) {
            auto frame = reader.next();
            if (!frame) co_return std::nullopt;
            if (*frame) co_return **frame;
            auto n = co_await stream->read_some(buffer);
            if (!n || *n == 0) co_return std::nullopt;
            reader.push(std::span(buffer).first(*n));
        }
    }
    // Everything until the relay closes.
    asio::awaitable<std::string> read_all() {
        std::string out;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            auto n = co_await stream->read_some(buffer);
            if (!n || *n == 0) co_return out;
            out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    }
    std::unique_ptr<TlsStream> stream;
    relay::FrameReader reader;
};

// The frames in what a relay sent after its 101 answer.
std::vector<relay::Frame> frames_after_head(const std::string& text, std::vector<std::uint8_t>& storage) {
    auto head = relay::http_head_size(text);
    if (!head) return {};
    storage.assign(text.begin() + static_cast<std::ptrdiff_t>(*head), text.end());
    relay::FrameReader reader;
    reader.push(storage);
    std::vector<relay::Frame> frames;
    for (auto f = reader.next(); f && *f; f = reader.next()) frames.push_back(**f);
    return frames;
}

TEST_F(RelayServerTest, RefusesLoginsThatDoNotProveTheirKey) {
    start();
    auto ca = certificates_->ca;
    auto at = server_->local_endpoint();
    // A client that signs correctly but claims another's key.
    auto claimed = run(io_, [](tcp::endpoint at, std::filesystem::path ca) -> asio::awaitable<std::string> {
        auto client = co_await RawClient::open(at, ca);
        if (!client) co_return "no TLS";
        co_await client->write(relay::upgrade_request(kHost));
        // The challenge is in the answer; read up to the ServerHello frame.
        std::string got;
        std::vector<std::uint8_t> buffer(4096);
        relay::ServerHello hello;
        for (;;) {
            auto n = co_await client->stream->read_some(buffer);
            if (!n || *n == 0) co_return "closed early";
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
            std::vector<std::uint8_t> storage;
            auto frames = frames_after_head(got, storage);
            if (!frames.empty()) {
                hello = std::get<relay::ServerHello>(frames[0]);
                break;
            }
        }
        auto login = relay::sign_relay_login(*signer_from(1), kHost, hello.challenge);
        login.key = signer_from(2)->public_key();
        co_await client->write(login);
        co_return co_await client->read_all();
    }(at, ca));
    std::vector<std::uint8_t> storage;
    relay::FrameReader reader;
    std::vector<std::uint8_t> bytes(claimed.begin(), claimed.end());
    reader.push(bytes);
    auto frame = reader.next();
    ASSERT_THAT(frame, HoldsValue());
    ASSERT_TRUE(*frame);
    EXPECT_EQ(std::get<relay::AuthRefused>(**frame).reason, relay::RefuseReason::BadSignature);

    // A client that sends a packet before logging in.
    auto early = run(io_, [](tcp::endpoint at, std::filesystem::path ca) -> asio::awaitable<std::string> {
        auto client = co_await RawClient::open(at, ca);
        if (!client) co_return "no TLS";
        co_await client->write(relay::upgrade_request(kHost));
        std::vector<std::uint8_t> packet(100, 1);
        co_await client->write(relay::SendPacket{signer_from(2)->public_key(), packet});
        co_return co_await client->read_all();
    }(at, ca));
    auto frames = frames_after_head(early, storage);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<relay::ServerHello>(frames[0]));
    EXPECT_EQ(std::get<relay::AuthRefused>(frames[1]).reason, relay::RefuseReason::ProtocolError);
    EXPECT_EQ(server_->stats().clients, 0u);
    EXPECT_TRUE(saw(RelayEventKind::LoginRefused));
}

// Every connection is challenged afresh, so that a login seen on one connection is refused on the next.
TEST_F(RelayServerTest, EachConnectionHasItsOwnChallengeAndAReplayedLoginIsRefused) {
    start();
    struct Seen {
        std::optional<relay::ServerHello> first, second;
        std::optional<relay::Frame> first_answer, replay_answer;
    };
    auto seen = run(io_, [](tcp::endpoint at, std::filesystem::path ca) -> asio::awaitable<Seen> {
        Seen out;
        auto first = co_await RawClient::open(at, ca);
        auto second = co_await RawClient::open(at, ca);
        if (!first || !second) co_return out;
        out.first = co_await first->hello();
        out.second = co_await second->hello();
        if (!out.first || !out.second) co_return out;
        const auto login = relay::sign_relay_login(*signer_from(1), kHost, out.first->challenge);
        out.first_answer = co_await first->answer_to(login);
        out.replay_answer = co_await second->answer_to(login);
        co_return out;
    }(server_->local_endpoint(), certificates_->ca));
    ASSERT_TRUE(seen.first && seen.second) << "no ServerHello";
    EXPECT_NE(seen.first->challenge, seen.second->challenge);
    EXPECT_NE(seen.first->challenge, relay::ServerHello{}.challenge) << "a challenge of zeros";
    ASSERT_TRUE(seen.first_answer && seen.replay_answer);
    EXPECT_TRUE(std::holds_alternative<relay::AuthAccepted>(*seen.first_answer));
    ASSERT_TRUE(std::holds_alternative<relay::AuthRefused>(*seen.replay_answer));
    EXPECT_EQ(std::get<relay::AuthRefused>(*seen.replay_answer).reason, relay::RefuseReason::BadSignature);
}

TEST_F(RelayServerTest, AnswersOtherRequestsAsAnHttpServerWould) {
    start();
    auto ca = certificates_->ca;
    auto at = server_->local_endpoint();
    auto ask = [&](std::string request) {
        return run(io_,
                   [](tcp::endpoint at, std::filesystem::path ca,
                      std::string request) -> asio::awaitable<std::string> {
                       auto client = co_await RawClient::open(at, ca);
                       if (!client) co_return "no TLS";
                       co_await client->write(request);
                       co_return co_await client->read_all();
                   }(at, ca, std::move(request)));
    };
    EXPECT_TRUE(ask("GET / HTTP/1.1\r\nHost: relay.test\r\n\r\n").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(
        ask("GET /quillmere-relay HTTP/1.1\r\nHost: relay.test\r\n\r\n").starts_with("HTTP/1.1 426 "));
    EXPECT_TRUE(ask("NONSENSE\r\n\r\n").starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(ask(std::string(9000, 'a')).starts_with("HTTP/1.1 400 ")) << "a head over the limit";
}

// On a virtual clock the login time passes whenever the loop has nothing to do, which is what a connection
// that never speaks gives it.
TEST_F(RelayServerTest, ClosesConnectionsThatNeverLogIn) {
    auto clock = std::make_shared<rt::VirtualClock>();
    rt::install_clock(io_, clock);
    RelayServerOptions options;
    options.login_timeout = 2s;
    options.idle_timeout = 60s;
    start(options);
    const auto began = clock->now();
    // A TCP connection that never starts TLS is closed once the login time is up.
    auto stalled = run(io_, [](tcp::endpoint at) -> asio::awaitable<bool> {
        tcp::socket socket(co_await asio::this_coro::executor);
        asio::error_code ec;
        co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        std::array<std::uint8_t, 16> buffer{};
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }(server_->local_endpoint()));
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(saw(RelayEventKind::TimedOut));
    EXPECT_LT(clock->now() - began, options.idle_timeout) << "closed at the login time, not the idle time";
}

TEST_F(RelayServerTest, ASessionWhoseRelayFallsSilentEndsAsTimedOut) {
    // The relay runs on a loop of its own, stopped once the client is in: its connection stays open, but
    // nothing comes from it any more, not even the answer to a ping.
    asio::io_context relay_io;
    RelayServerOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.host_name = kHost;
    options.certificate_chain = certificates_->chain;
    options.private_key = certificates_->key;
    auto relay = RelayServer::start(relay_io.get_executor(), options, {});
    ASSERT_THAT(relay, HoldsValue());
    auto work = asio::make_work_guard(relay_io);
    std::thread relay_thread([&relay_io] { relay_io.run(); });
    RelayDialOptions dial;
    dial.host = kHost;
    dial.port = (*relay)->local_endpoint().port();
    dial.addresses = {asio::ip::make_address("127.0.0.1")};
    dial.ca_file = certificates_->ca;
    dial.step_timeout = 5s;
    dial.ping_interval = 100ms;
    auto session = run(io_, RelayConnection::connect(dial, signer_from(1)));
    relay_io.stop();
    relay_thread.join();
    ASSERT_THAT(session, HoldsValue());
    EXPECT_THAT(run(io_, (*session)->receive()), HoldsError(RelayFailure::TimedOut));
    session->reset();
    (*relay)->close();
    relay_io.restart();
    relay_io.poll();
}

TEST_F(RelayServerTest, ClosesClientsThatBreakTheProtocol) {
    start();
    // Logged-in clients that send a frame only the relay may send, or announce an oversized frame, are
    // closed; a client beside them is not.
    auto good = connect(1);
    ASSERT_THAT(good, HoldsValue());
    auto ca = certificates_->ca;
    auto at = server_->local_endpoint();
    auto closed_after = [&](std::vector<std::uint8_t> bytes) {
        return run(io_,
                   [](tcp::endpoint at, std::filesystem::path ca,
                      std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
                       auto client = co_await RawClient::open(at, ca);
                       if (!client || !co_await client->login(*signer_from(2))) co_return false;
                       if (!co_await client->stream->write_all(bytes)) co_return false;
                       (void)co_await client->read_all();  // returns once the relay closed
                       co_return true;
                   }(at, ca, std::move(bytes)));
    };
    std::vector<std::uint8_t> relay_only;
    std::vector<std::uint8_t> packet(100, 1);
    ASSERT_THAT(relay::encode_frame(relay::RecvPacket{signer_from(1)->public_key(), packet}, relay_only),
                HoldsValue());
    EXPECT_TRUE(closed_after(relay_only));
    EXPECT_TRUE(closed_after({0x10, 0xFF, 0xFF}));
    EXPECT_TRUE(saw(RelayEventKind::ProtocolError));
    ASSERT_TRUE((*good)->send(signer_from(1)->public_key(), packet)) << "a packet to itself";
    EXPECT_THAT(run(io_, (*good)->receive()), HoldsValue());
    EXPECT_EQ(server_->stats().clients, 1u);
}

TEST_F(RelayServerTest, AFloodingClientIsLimitedAndOthersAreNot) {
    RelayServerOptions options;
    options.limits.rate_bytes_per_second = 200'000;
    options.limits.burst_bytes = 20'000;
    start(options);
    auto flooder = connect(1);
    auto victim = connect(2);
    auto polite = connect(3);
    auto listener = connect(4);
    for (auto* c : {&flooder, &victim, &polite, &listener}) ASSERT_THAT(*c, HoldsValue());
    std::vector<std::uint8_t> packet(1000, 0x11);
    auto listener_key = signer_from(4)->public_key();
    const auto flood_started = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) (*flooder)->send(listener_key, packet);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*polite)->send(listener_key, packet));
    int from_polite = 0, from_flooder = 0;
    auto polite_key = signer_from(3)->public_key();
    while (from_polite < 10) {
        auto got = run(io_, (*listener)->receive());
        ASSERT_THAT(got, HoldsValue());
        (got->source == polite_key ? from_polite : from_flooder)++;
    }
    EXPECT_EQ(from_polite, 10);
    // The burst's 20 packets and the 200 a second the rate earned while the polite ones came through (a
    // loaded machine takes longer, and the flooder earns more meanwhile), with a little room.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
    EXPECT_LE(from_flooder, 20 + static_cast<int>(200 * seconds) + 20)
        << "the burst and what the rate earned in " << seconds << " s";
    EXPECT_GT(server_->stats().forwarding.rate_limited, 400u);
}

}  // namespace
}  // namespace qm::p2p

namespace qm::p2p {
namespace {

// Ports the program printed at start: "serving NAME on ADDR:PORT, STUN on ADDR:PORT".
std::optional<std::pair<unsigned short, unsigned short>> served_ports(const std::string& log) {
    auto tcp_at = log.find(" on 127.0.0.1:");
    auto stun_at = log.find("STUN on 127.0.0.1:");
    if (tcp_at == std::string::npos || stun_at == std::string::npos) return std::nullopt;
    auto tcp_port = std::stoi(log.substr(tcp_at + 14));
    auto stun_port = std::stoi(log.substr(stun_at + 18));
    return std::pair{static_cast<unsigned short>(tcp_port), static_cast<unsigned short>(stun_port)};
}

TEST_F(RelayServerTest, TheRelayProgramServesClientsAndStunUntilTerminated) {
    QM_REQUIRE_FACILITY("coturn's turnutils_stunclient",
                        qm::testing::debian_system("command -v turnutils_stunclient >/dev/null 2>&1") == 0,
                        qm::testing::package("coturn"));
    auto program = Child::spawn({qm::testing::in_binary_dir(QM_RELAY_PROGRAM), "--host", kHost, "--cert",
                                 certificates_->chain.string(), "--key", certificates_->key.string(),
                                 "--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"});
    ASSERT_TRUE(program) << program.error();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!served_ports(program->err()) && std::chrono::steady_clock::now() < deadline)
        program->pump(std::chrono::steady_clock::now() + 100ms);
    auto ports = served_ports(program->err());
    ASSERT_TRUE(ports) << program->err();

    RelayDialOptions options;
    options.host = kHost;
    options.port = ports->first;
    options.addresses = {asio::ip::make_address("127.0.0.1")};
    options.ca_file = certificates_->ca;
    auto alice = run(io_, RelayConnection::connect(options, signer_from(1)));
    auto bob = run(io_, RelayConnection::connect(options, signer_from(2)));
    ASSERT_THAT(alice, HoldsValue());
    ASSERT_THAT(bob, HoldsValue());
    std::vector<std::uint8_t> packet(64, 0x3C);
    ASSERT_TRUE((*alice)->send(signer_from(2)->public_key(), packet));
    auto got = run(io_, (*bob)->receive());
    ASSERT_THAT(got, HoldsValue());
    EXPECT_EQ(got->packet, packet);

    // Its STUN service, read by an independent client.
    auto stun = Child::spawn({"turnutils_stunclient", "-p", std::to_string(ports->second), "127.0.0.1"});
    ASSERT_TRUE(stun) << stun.error();
    ASSERT_TRUE(stun->wait_exit(20s));
    EXPECT_NE(stun->out().find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << stun->out();

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(10s), 0);
    EXPECT_NE(program->err().find("logged in from 127.0.0.1:"), std::string::npos) << program->err();
    EXPECT_EQ(program->err().find(std::string(certificates_->key.string())), std::string::npos);
}

}  // namespace
}  // namespace qm::p2p

#include "p2p/relay_client.hpp"

namespace qm::p2p {
namespace {

// Waits until the status list satisfies `want`, on the test's loop.
bool status_becomes(asio::io_context& io, RelayClient& client,
                    std::function<bool(const std::vector<RelayStatus>&)> want) {
    auto rx = client.status();
    return run(io,
               [](rt::WatchReceiver<std::vector<RelayStatus>> rx,
                  std::function<bool(const std::vector<RelayStatus>&)> want) -> asio::awaitable<bool> {
                   auto got = co_await rx.wait_for(want);
                   co_return got.has_value();
               }(std::move(rx), std::move(want)));
}

TEST_F(RelayServerTest, TheClientLogsInAtTheFirstReachableRelayAndComesBackAfterItWentAway) {
    start();
    auto port = server_->local_endpoint().port();
    RelayClientOptions options;
    options.relays = {RelayTarget{"https://down.test/", "127.0.0.1", 1},
                      RelayTarget{"https://relay.test/", kHost, port}};
    options.ca_file = certificates_->ca;
    options.step_timeout = 5s;
    options.backoff = relay::Backoff(50ms, 200ms, 60s);
    struct LoopbackResolver : Resolver {
        Task<P2pResult<std::vector<asio::ip::address>>> resolve(std::string) override {
            co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        }
    };
    options.resolver = std::make_shared<LoopbackResolver>();
    auto client = RelayClient::start(io_.get_executor(), options, signer_from(7));

    ASSERT_TRUE(status_becomes(io_, *client, [](const auto& list) {
        return list[0].state == RelayState::Disconnected && list[0].last_failure == RelayFailure::Connect &&
               list[1].state == RelayState::Connected;
    }));
    EXPECT_EQ(client->home_relay(), "https://relay.test/");
    ASSERT_NE(client->session(), nullptr);

    // The relay goes away: the status says why; a relay back on the same port is found again.
    server_->close();
    server_.reset();
    ASSERT_TRUE(status_becomes(io_, *client, [](const auto& list) {
        return list[1].state != RelayState::Connected && list[1].last_failure.has_value();
    }));
    EXPECT_EQ(client->home_relay(), std::nullopt);
    RelayServerOptions again;
    again.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    again.host_name = kHost;
    again.certificate_chain = certificates_->chain;
    again.private_key = certificates_->key;
    auto restarted = RelayServer::start(io_.get_executor(), again);
    ASSERT_THAT(restarted, HoldsValue());
    server_ = *restarted;
    ASSERT_TRUE(status_becomes(io_, *client,
                               [](const auto& list) { return list[1].state == RelayState::Connected; }));

    client->close();
    ASSERT_TRUE(status_becomes(io_, *client, [](const auto& list) {
        return std::all_of(list.begin(), list.end(),
                           [](const RelayStatus& s) { return s.state == RelayState::Disconnected; });
    }));
}

}  // namespace
}  // namespace qm::p2p
