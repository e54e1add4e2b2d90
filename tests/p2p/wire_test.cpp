// What the QUIC layer puts on the wire, seen by tshark on the loopback interface: refusals and Retry before
// any TLS work, the protocol offered and chosen, the transport parameters each side announces, and the
// codes connections close with. Handshake and 1-RTT packets are decrypted with the session secrets this
// test build lets GnuTLS write to SSLKEYLOGFILE. Skipped where tshark is missing or may not capture.
// Only packets sent one per datagram are examined: on loopback a segmented (GSO) send is captured as one
// datagram holding all its packets, which tshark cannot split, so bulk 1-RTT data does not decrypt.

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "p2p/wire_capture.hpp"
#include "rt/clock.hpp"
#include "support/facility.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;

using namespace asio::experimental::awaitable_operators;
using wire::Frame;

// QUIC long-header packet types and frame types as tshark shows them.
constexpr std::uint64_t kInitial = 0, kHandshake = 2, kRetry = 3;
constexpr std::uint64_t kTransportClose = 0x1c, kApplicationClose = 0x1d;
// TLS handshake message types.
constexpr std::uint64_t kClientHello = 1, kServerHello = 2, kEncryptedExtensions = 8;
// Transport parameter ids.
constexpr std::uint64_t kMaxDatagramFrameSize = 0x20;

const std::vector<std::string> kFields{
    "quic.header_form",
    "quic.long.packet_type",
    "quic.scid",
    "quic.dcid",
    "quic.token",
    "quic.retry_token",
    "quic.frame_type",
    "quic.cc.error_code",
    "quic.cc.error_code.app",
    "quic.cc.error_code.tls_alert",
    "quic.cc.reason_phrase.length",
    "tls.handshake.type",
    "tls.handshake.extensions_alpn_str",
    "tls.quic.parameter.type",
    "tls.quic.parameter.initial_max_streams_bidi",
    "tls.quic.parameter.initial_max_streams_uni",
    "tls.quic.parameter.max_idle_timeout",
    "tls.quic.parameter.max_datagram_frame_size",
    "tls.quic.parameter.retry_source_connection_id",
};

std::string describe(const std::vector<Frame>& frames) {
    std::ostringstream out;
    for (const auto& frame : frames) {
        out << frame.src_port << " -> " << frame.dst_port << ":";
        for (const auto& [name, values] : frame.fields) {
            if (values.empty()) continue;
            out << " " << name << "=";
            for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "|" : "") << values[i];
        }
        out << "\n";
    }
    return out.str();
}

std::vector<Frame> sent_by(const std::vector<Frame>& frames, std::uint16_t port) {
    std::vector<Frame> out;
    for (const auto& f : frames)
        if (f.src_port == port) out.push_back(f);
    return out;
}

// The first datagram from `port` whose TLS handshake messages include `type`.
const Frame* with_handshake(const std::vector<Frame>& frames, std::uint16_t port, std::uint64_t type) {
    for (const auto& f : frames)
        if (f.src_port == port && f.has_number("tls.handshake.type", type)) return &f;
    return nullptr;
}

// The first datagram from `port` that carries a QUIC frame of `type`.
const Frame* with_frame(const std::vector<Frame>& frames, std::uint16_t port, std::uint64_t type) {
    for (const auto& f : frames)
        if (f.src_port == port && f.has_number("quic.frame_type", type)) return &f;
    return nullptr;
}

std::uint16_t port_of(Endpoint& endpoint) {
    return endpoint.local_addresses().front().port();
}

class Wire : public ::testing::Test {
  protected:
    // GnuTLS reads SSLKEYLOGFILE once per process, so one key log serves every test here.
    static void SetUpTestSuite() {
        auto dir = wire::TempDir::create();
        ASSERT_THAT(dir, HoldsValue());
        dir_ = std::make_unique<wire::TempDir>(std::move(*dir));
        ::setenv("SSLKEYLOGFILE", keylog().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSLKEYLOGFILE");
        dir_.reset();
    }
    static std::filesystem::path keylog() { return dir_->path() / "keys.log"; }

    void SetUp() override {
        ASSERT_TRUE(dir_);
        harness_ = make_real_harness();
    }
    asio::io_context& io() { return harness_->io(); }

    // Runs `exchange` under a capture of the given ports and returns the datagrams seen. A missing tshark
    // fails the test (scripts/install-deps installs it); a tshark that may not capture here skips it, except
    // under CI; a tshark that misbehaves fails it.
    std::vector<Frame> captured(const std::vector<std::uint16_t>& ports,
                                const std::function<void()>& exchange) {
        auto file = dir_->path() / ("capture-" + std::to_string(++captures_) + ".pcapng");
        bool failed = false;
        auto capture = wire::Capture::start(file, ports, failed);
        if (!capture) {
            if (failed)
                ADD_FAILURE() << capture.error();
            else if (capture.error().starts_with(wire::kTsharkNotStarted))
                qm::testing::require_facility("tshark", false, qm::testing::package("tshark"));
            else
                qm::testing::require_facility("capturing on lo (" + capture.error() + ")", false,
                                              "run the suite as root, or give dumpcap CAP_NET_RAW");
            return {};
        }
        exchange();
        auto stopped = capture->stop();
        if (stopped) {
            ADD_FAILURE() << *stopped;
            return {};
        }
        auto frames = wire::read_capture(file, keylog(), ports, kFields);
        if (!frames) {
            ADD_FAILURE() << frames.error();
            return {};
        }
        EXPECT_FALSE(frames->empty()) << "nothing captured";
        return *frames;
    }

    static inline std::unique_ptr<wire::TempDir> dir_;
    std::unique_ptr<Harness> harness_;
    int captures_ = 0;
};

TEST_F(Wire, RefusalIsOneInitialWithConnectionRefusedAndNoTls) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto s = port_of(*server);
    auto frames = captured({s, port_of(*client)}, [&] {
        auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
        ASSERT_TRUE(connecting);
        auto result = run(io(), [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
            auto incoming = co_await server->accept_next();
            incoming->refuse();
            co_return co_await (*connecting)->established();
        }());
        ASSERT_FALSE(result);
        EXPECT_THAT(result, HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0x2})));
    });
    if (IsSkipped() || HasFailure()) return;
    auto replies = sent_by(frames, s);
    ASSERT_FALSE(replies.empty()) << describe(frames);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.numbers("quic.long.packet_type"), std::vector<std::uint64_t>{kInitial})
            << describe(frames);
        EXPECT_EQ(reply.numbers("quic.frame_type"), std::vector<std::uint64_t>{kTransportClose});
        EXPECT_EQ(reply.numbers("quic.cc.error_code"), std::vector<std::uint64_t>{0x2});
        EXPECT_TRUE(reply.values("tls.handshake.type").empty()) << "the server began TLS before refusing";
    }
}

TEST_F(Wire, RetryIsAnsweredWithAnInitialCarryingItsToken) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto s = port_of(*server), c = port_of(*client);
    auto frames = captured({s, c}, [&] {
        auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
        ASSERT_TRUE(connecting);
        EXPECT_TRUE(run(io(), [&]() -> Task<bool> {
            auto first = co_await server->accept_next();
            EXPECT_TRUE(first->retry());
            // A copy of the first Initial that the client sent again before the Retry reached it comes as an
            // attempt of its own, without the token: it gets its Retry too, which the client ignores.
            auto second = co_await server->accept_next();
            while (!second->validated()) {
                EXPECT_TRUE(second->retry());
                second = co_await server->accept_next();
            }
            auto accepted = second->accept({});
            auto [cr, sr] = co_await ((*connecting)->established() && (*accepted)->established());
            co_return cr&& sr;
        }()));
    });
    if (IsSkipped() || HasFailure()) return;
    // The client may repeat its first Initial before the Retry arrives; the server answers only with it.
    auto retry = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.src_port == s; });
    ASSERT_NE(retry, frames.end()) << describe(frames);
    EXPECT_EQ(retry->numbers("quic.long.packet_type"), std::vector<std::uint64_t>{kRetry})
        << describe(frames);
    ASSERT_EQ(retry->values("quic.retry_token").size(), 1u) << describe(frames);
    EXPECT_FALSE(retry->values("quic.retry_token")[0].empty());
    ASSERT_NE(retry, frames.begin());
    for (auto before = frames.begin(); before != retry; ++before) {
        EXPECT_TRUE(before->has_number("quic.long.packet_type", kInitial)) << describe(frames);
        EXPECT_TRUE(before->values("quic.token").empty()) << describe(frames);
    }
    // The client's next Initial that is not a copy of its first repeats the token.
    auto again = std::find_if(retry + 1, frames.end(), [&](const Frame& f) {
        return f.src_port == c && !(f.values("quic.token").empty() && f.has_number("quic.long.packet_type", kInitial) &&
                                    f.values("quic.dcid") == frames.front().values("quic.dcid"));
    });
    ASSERT_NE(again, frames.end()) << describe(frames);
    EXPECT_TRUE(again->has_number("quic.long.packet_type", kInitial));
    EXPECT_EQ(again->values("quic.token"), retry->values("quic.retry_token")) << describe(frames);
    // The server's transport parameters name the Retry's source connection id, as the client checks.
    const Frame* hello = with_handshake(frames, s, kEncryptedExtensions);
    ASSERT_TRUE(hello) << describe(frames);
    EXPECT_EQ(hello->values("tls.quic.parameter.retry_source_connection_id"), retry->values("quic.scid"));
}

TEST_F(Wire, ClientOffersTheDialledProtocolAndServerNamesTheOneChosen) {
    auto server = harness_->endpoint(1, {bytes_of("other/1"), kAlpn, bytes_of("third/3")});
    auto client = harness_->endpoint(2);
    auto s = port_of(*server), c = port_of(*client);
    auto frames = captured({s, c}, [&] {
        auto [cr, sr] = attempt(*harness_, *client, *server, server->id(), kAlpn);
        EXPECT_THAT(cr, HoldsValue());
        EXPECT_THAT(sr, HoldsValue());
    });
    if (IsSkipped() || HasFailure()) return;
    const std::vector<std::string> dialled{"test/p2p/1"};
    const Frame* client_hello = with_handshake(frames, c, kClientHello);
    ASSERT_TRUE(client_hello) << describe(frames);
    EXPECT_EQ(client_hello->values("tls.handshake.extensions_alpn_str"), dialled);
    const Frame* server_hello = with_handshake(frames, s, kServerHello);
    ASSERT_TRUE(server_hello) << describe(frames);
    // EncryptedExtensions travels in a Handshake packet: seen only when the key log decrypts it.
    const Frame* extensions = with_handshake(frames, s, kEncryptedExtensions);
    ASSERT_TRUE(extensions) << "EncryptedExtensions not decrypted\n" << describe(frames);
    EXPECT_TRUE(extensions->has_number("quic.long.packet_type", kHandshake));
    EXPECT_EQ(extensions->values("tls.handshake.extensions_alpn_str"), dialled);
}

TEST_F(Wire, EachSideAnnouncesItsTransportParameters) {
    TransportConfig with_datagrams;
    with_datagrams.max_concurrent_bidi_streams = 5;
    with_datagrams.max_concurrent_uni_streams = 7;
    with_datagrams.idle_timeout = std::chrono::milliseconds(12'345);
    TransportConfig without_datagrams;
    without_datagrams.max_concurrent_bidi_streams = 13;
    without_datagrams.max_concurrent_uni_streams = 11;
    without_datagrams.idle_timeout = std::chrono::milliseconds(23'456);
    without_datagrams.datagram_receive_buffer.reset();
    struct Case {
        const char* name;
        TransportConfig client, server;
    };
    for (const auto& [name, client_config, server_config] :
         {Case{"client with datagrams", with_datagrams, without_datagrams},
          Case{"server with datagrams", without_datagrams, with_datagrams}}) {
        SCOPED_TRACE(name);
        auto server = harness_->endpoint(1, {kAlpn}, server_config);
        auto client = harness_->endpoint(2, {kAlpn}, client_config);
        auto s = port_of(*server), c = port_of(*client);
        auto frames = captured({s, c}, [&] {
            auto connecting = client->connect(harness_->address_of(*server), kAlpn, client_config);
            ASSERT_TRUE(connecting);
            EXPECT_TRUE(run(io(), [&]() -> Task<bool> {
                auto incoming = co_await server->accept_next();
                auto accepted = incoming->accept(server_config);
                auto [cr, sr] = co_await ((*connecting)->established() && (*accepted)->established());
                co_return cr&& sr;
            }()));
        });
        if (IsSkipped() || HasFailure()) return;
        auto check = [&](const Frame* hello, const TransportConfig& config) {
            ASSERT_TRUE(hello) << describe(frames);
            using V = std::vector<std::uint64_t>;
            EXPECT_EQ(hello->numbers("tls.quic.parameter.initial_max_streams_bidi"),
                      V{config.max_concurrent_bidi_streams});
            EXPECT_EQ(hello->numbers("tls.quic.parameter.initial_max_streams_uni"),
                      V{config.max_concurrent_uni_streams});
            EXPECT_EQ(hello->numbers("tls.quic.parameter.max_idle_timeout"),
                      V{static_cast<std::uint64_t>(config.idle_timeout.count())});
            if (config.datagram_receive_buffer) {
                EXPECT_EQ(hello->numbers("tls.quic.parameter.max_datagram_frame_size"), V{65535});
            } else {
                EXPECT_FALSE(hello->has_number("tls.quic.parameter.type", kMaxDatagramFrameSize))
                    << describe(frames);
            }
        };
        {
            SCOPED_TRACE("ClientHello");
            check(with_handshake(frames, c, kClientHello), client_config);
        }
        {
            SCOPED_TRACE("EncryptedExtensions");
            check(with_handshake(frames, s, kEncryptedExtensions), server_config);
        }
    }
}

TEST_F(Wire, ApplicationCloseIsAOneRttCloseWithTheCode) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto s = port_of(*server), c = port_of(*client);
    // The whole connection is captured: tshark needs its handshake to find the 1-RTT keys.
    auto frames = captured({s, c}, [&] {
        auto [cr, sr] = attempt(*harness_, *client, *server, server->id(), kAlpn);
        ASSERT_TRUE(cr && sr);
        (*cr)->close(0x3a7);
        EXPECT_EQ(run(io(), (*sr)->closed()), (ConnectionError{CloseKind::ApplicationClosed, 0x3a7}));
    });
    if (IsSkipped() || HasFailure()) return;
    const Frame* close = with_frame(frames, c, kApplicationClose);
    ASSERT_TRUE(close) << "no decrypted application close from the client\n" << describe(frames);
    EXPECT_EQ(close->numbers("quic.header_form"), std::vector<std::uint64_t>{0});  // short header: 1-RTT
    EXPECT_EQ(close->numbers("quic.cc.error_code.app"), std::vector<std::uint64_t>{0x3a7});
    EXPECT_EQ(close->numbers("quic.cc.reason_phrase.length"), std::vector<std::uint64_t>{0});
}

TEST_F(Wire, DiallerClosesWithBadCertificateWhenThePeerHasAnotherKey) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto s = port_of(*server), c = port_of(*client);
    auto frames = captured({s, c}, [&] {
        auto [cr, sr] = attempt(*harness_, *client, *server, key_from(3).public_key(), kAlpn);
        EXPECT_FALSE(cr);
        EXPECT_FALSE(sr);
    });
    if (IsSkipped() || HasFailure()) return;
    const Frame* close = with_frame(frames, c, kTransportClose);
    ASSERT_TRUE(close) << describe(frames);
    // Sealed with the handshake keys: its frames show only through the key log.
    EXPECT_TRUE(close->has_number("quic.long.packet_type", kHandshake)) << describe(frames);
    EXPECT_TRUE(close->has_number("quic.cc.error_code", 0x12a)) << describe(frames);
    EXPECT_TRUE(close->has_number("quic.cc.error_code.tls_alert", 42));  // bad_certificate
    EXPECT_FALSE(close->has_number("quic.frame_type", kApplicationClose));
}

// A hand-driven middlebox: the dialler dials `client_side`, and the test moves each datagram on, or
// changes or repeats it, from `server_side`, which is where the server sees the dialler.
class Tap {
  public:
    explicit Tap(asio::io_context& io)
        : client_side_(io, SocketAddr(asio::ip::address_v4::loopback(), 0)),
          server_side_(io, SocketAddr(asio::ip::address_v4::loopback(), 0)) {}
    SocketAddr address() const { return client_side_.local_endpoint(); }

    // The next datagram from the dialler for which `wanted` holds; the others are dropped.
    Task<Bytes> from_client(std::function<bool(const Bytes&)> wanted) {
        for (;;) {
            Bytes datagram(2048);
            auto n = co_await client_side_.async_receive_from(asio::buffer(datagram), client_, asio::use_awaitable);
            datagram.resize(n);
            if (wanted(datagram)) co_return datagram;
        }
    }
    Task<Bytes> from_server() {
        Bytes datagram(2048);
        SocketAddr from;
        auto n = co_await server_side_.async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
        datagram.resize(n);
        co_return datagram;
    }
    void to_server(const Bytes& datagram, const SocketAddr& server) { server_side_.send_to(asio::buffer(datagram), server); }
    void to_client(const Bytes& datagram) { client_side_.send_to(asio::buffer(datagram), client_); }

  private:
    asio::ip::udp::socket client_side_, server_side_;
    SocketAddr client_;
};

// Where the token of a long-header Initial lies, from its unprotected header.
std::optional<std::pair<std::size_t, std::size_t>> initial_token(const Bytes& d) {
    if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) return std::nullopt;  // long header, Initial
    std::size_t at = 5;
    at += 1 + d[at];  // destination connection id
    if (at >= d.size()) return std::nullopt;
    at += 1 + d[at];  // source connection id
    if (at >= d.size()) return std::nullopt;
    std::size_t length_bytes = std::size_t{1} << (d[at] >> 6);
    if (at + length_bytes > d.size()) return std::nullopt;
    std::uint64_t length = d[at] & 0x3f;
    for (std::size_t i = 1; i < length_bytes; ++i) length = (length << 8) | d[at + i];
    at += length_bytes;
    if (at + length > d.size()) return std::nullopt;
    return std::pair{at, static_cast<std::size_t>(length)};
}

bool carries_token(const Bytes& d) {
    auto token = initial_token(d);
    return token && token->second > 0;
}

enum class Spoil { Forge, Replay, Stale };

class WireRetry : public Wire, public ::testing::WithParamInterface<Spoil> {};

TEST_P(WireRetry, ATokenForgedReplayedOrStaleValidatesNothingAndIsRefusedWithInvalidToken) {
    auto spoil = GetParam();
    auto clock = std::make_shared<rt::VirtualClock>();
    if (spoil == Spoil::Stale) rt::install_clock(io(), clock);
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    Tap tap(io());
    auto s = port_of(*server);
    TransportConfig patient;
    patient.handshake_timeout = std::chrono::minutes(5);  // the stale case moves the clock past 10 s
    patient.idle_timeout = std::chrono::minutes(5);
    auto frames = captured({s}, [&] {
        auto connecting = client->connect({server->id(), std::nullopt, {tap.address()}}, kAlpn, patient);
        ASSERT_TRUE(connecting);
        auto server_address = server->local_addresses().front();
        auto outcome = run(io(), [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
            tap.to_server(co_await tap.from_client([](const Bytes& d) { return initial_token(d).has_value(); }),
                          server_address);
            auto first = co_await server->accept_next();
            EXPECT_TRUE(first->retry());
            tap.to_client(co_await tap.from_server());  // the Retry
            auto with_token = co_await tap.from_client(carries_token);
            if (spoil == Spoil::Forge) {
                auto [at, length] = *initial_token(with_token);
                with_token[at + length - 1] ^= 0x01;
            }
            if (spoil == Spoil::Replay) {
                // The genuine Initial validates its attempt, which is then left unanswered.
                tap.to_server(with_token, server_address);
                auto genuine = co_await server->accept_next();
                EXPECT_TRUE(genuine->validated());
                genuine->ignore();
            }
            if (spoil == Spoil::Stale) clock->advance_to(clock->now() + std::chrono::seconds(11));
            tap.to_server(with_token, server_address);
            auto spoiled = co_await server->accept_next();
            EXPECT_FALSE(spoiled->validated());
            EXPECT_THAT(spoiled->retry(), HoldsError(P2pError::CannotRetry));
            EXPECT_THAT(spoiled->accept({}), HoldsError(P2pError::StartFailed));
            tap.to_client(co_await tap.from_server());  // the refusal
            co_return co_await (*connecting)->established();
        }());
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome, HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0xb})));
    });
    if (IsSkipped() || HasFailure()) return;
    auto replies = sent_by(frames, s);
    ASSERT_EQ(replies.size(), 2u) << describe(frames);  // the Retry, then the refusal alone
    EXPECT_EQ(replies[0].numbers("quic.long.packet_type"), std::vector<std::uint64_t>{kRetry});
    EXPECT_EQ(replies[1].numbers("quic.long.packet_type"), std::vector<std::uint64_t>{kInitial});
    EXPECT_EQ(replies[1].numbers("quic.frame_type"), std::vector<std::uint64_t>{kTransportClose});
    EXPECT_EQ(replies[1].numbers("quic.cc.error_code"), std::vector<std::uint64_t>{0xb});
    EXPECT_TRUE(replies[1].values("tls.handshake.type").empty()) << "the server began TLS with a bad token";
}

INSTANTIATE_TEST_SUITE_P(Tokens, WireRetry, ::testing::Values(Spoil::Forge, Spoil::Replay, Spoil::Stale),
                         [](const auto& info) {
                             return std::string(info.param == Spoil::Forge    ? "forged"
                                                : info.param == Spoil::Replay ? "replayed"
                                                                              : "stale");
                         });

}  // namespace
}  // namespace qm::p2p::testing
