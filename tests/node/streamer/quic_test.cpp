// The streamer task over the engine's real endpoint (bind_endpoint on the loopback of a namespace of the
// suite's own, real clock) with viewers
// around the real viewer session dialling it through their own bound endpoints: who is admitted, who is
// refused, in which envelope version, and with which close code; every record is checked by python3-nacl.
#include <gtest/gtest.h>

#include "node/streamer/mod.hpp"
#include "node/streamer/support/nacl_check.hpp"
#include "p2p/harness.hpp"  // tests/p2p
#include "proto/envelope.hpp"
#include "session/streamer/e2e_watch_driver.hpp"
#include "transport/endpoint/private_network.hpp"  // tests/transport

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
namespace ss = session::streamer;
using ss::e2e::WatchDriver;
using ss::e2e::WatchOptions;

constexpr std::uint8_t kQuicStreamerSeed = 41;

std::shared_ptr<const proto::Ed25519Signer> quic_signer_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);  // the seed p2p::testing::key_from uses for an endpoint's key
    return std::make_shared<const proto::Ed25519Signer>(bytes);
}

ss::InviteCode quic_invite(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    return ss::InviteCode(std::span<const std::uint8_t, 16>(bytes));
}

class StreamerOverQuic : public ::testing::Test {
  protected:
    void SetUp() override {
        // Dials refuse loopback addresses: the suite's own namespace gives its loopback global-looking ones.
        QM_REQUIRE_FACILITY("network namespaces", transport::testing::enter_private_network(),
                            "run the suite as root: it makes a network namespace of its own");
        identity_ = quic_signer_of(kQuicStreamerSeed);
        streamer_endpoint_ = bind(kQuicStreamerSeed);
        ASSERT_TRUE(streamer_endpoint_);
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        commands_ = std::move(tx);
        commands_rx_.emplace(std::move(rx));
        auto [unused_tx, unused_rx] = rt::channel<NodeCommand>(1);
        StreamerStart start{std::move(unused_rx),
                            events_,
                            {},
                            {},
                            clock()->now(),
                            clock()->now(),
                            std::make_unique<ss::StreamerSession>(*identity_)};
        start.identity = identity_;
        start.endpoint = streamer_endpoint_;
        StreamerOptions options;
        options.select_seed = 11;
        streamer_ = std::make_unique<Streamer>(std::move(start), std::move(options), io_.get_executor());
        loop_.emplace(rt::spawn(io_.get_executor(), streamer_->run(*commands_rx_)));
    }
    void TearDown() override {
        for (auto& watch : watches_) watch->stop();
        loop_.reset();
        run_for(50ms);
        streamer_.reset();
        for (auto& endpoint : endpoints_) p2p::testing::run(io_, transport::close_endpoint(*endpoint));
        watches_.clear();
        links_.clear();
        endpoints_.clear();
        p2p::testing::settle(io_, 100ms);
    }

    std::shared_ptr<rt::Clock> clock() { return rt::clock_for(io_.get_executor()); }

    std::shared_ptr<transport::TransportEndpoint> bind(std::uint8_t seed) {
        auto bound = p2p::testing::run(io_, transport::bind_endpoint({}, p2p::testing::key_from(seed)));
        EXPECT_TRUE(bound.has_value());
        if (!bound) return nullptr;
        endpoints_.push_back(*bound);
        return *bound;
    }

    // The stream as going live leaves it: the live record and the session's start, invite `invite`.
    void go_live(std::uint8_t invite) {
        streamer_->create_live(LiveRecord{});
        ss::StreamStarted started;
        started.settings = streamer_->session().settings;
        started.settings.path_timer_limits = {10'000'000, 100'000};
        started.first_invite = quic_invite(invite);
        started.issued_unix_s = 1'800'000'000;
        started.stream_epoch = proto::StreamId8{{0x51, 0x4d, 2, 3, 4, 5, 6, 7}};
        started.video = ss::VideoParams{1280, 720, 60, 0, 0, false, proto::VideoCodec::H264};
        streamer_->apply_session_event(std::move(started));
    }

    // A viewer of key `seed` dials the streamer from its own endpoint and greets it.
    WatchDriver& connect_viewer(std::uint8_t seed, std::optional<ss::InviteCode> invite,
                                std::uint8_t version = proto::kCurrentVersion) {
        auto endpoint = bind(seed);
        transport::DialTarget target;
        for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses()) {
            if (local.address().is_v4())
                target.direct_addresses.emplace_back(
                    asio::ip::make_address(transport::testing::kServerAddress), local.port());
        }
        target.remote_key = streamer_endpoint_->shared->id();
        auto dialled = p2p::testing::run(io_, transport::dial_peer(endpoint->shared, target));
        EXPECT_TRUE(dialled.has_value()) << transport::describe(dialled.error());
        auto link = dialled->handle.link;
        links_.push_back(std::move(*dialled));
        const proto::PeerId me = endpoint->shared->id();
        WatchOptions options{
            session::viewer::ViewerIdentity{me, *proto::parse_public_key(identity_->public_key()),
                                            session::viewer::HelloIdentity{me, "viewer", 0, 0}}};
        options.invite = invite;
        options.hello_version = version;
        options.closes_itself = false;  // the streamer's close is the one the viewer hears
        watches_.push_back(std::make_unique<WatchDriver>(io_.get_executor(), link, std::move(options)));
        watches_.back()->start();
        return *watches_.back();
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            p2p::testing::step(io_, nullptr);
        }
        return true;
    }
    void run_for(std::chrono::milliseconds span) {
        run_until([] { return false; }, span);
    }

    // PyNaCl's verdict on a record the viewer got: the label with its NUL, the viewer's key, its hello nonce
    // and the record before the signature.
    bool nacl_accepts(std::span<const std::uint8_t> whole, const WatchDriver& watch,
                      const proto::PeerId& viewer) {
        if (whole.size() < proto::kSignatureSize) return false;
        proto::SignatureBinding binding;
        binding.recipient = viewer;
        std::copy(watch.hello_nonce().begin(), watch.hello_nonce().end(), binding.nonce.begin());
        std::vector<std::uint8_t> message;
        for (const auto& part :
             proto::control_signing_parts(binding, whole.first(whole.size() - proto::kSignatureSize)))
            message.insert(message.end(), part.begin(), part.end());
        return testing::nacl_verifies(identity_->public_key().bytes, message,
                                      whole.last(proto::kSignatureSize));
    }

    asio::io_context io_;
    std::shared_ptr<const proto::Ed25519Signer> identity_;
    rt::BroadcastSender<NodeEvent> events_{rt::broadcast<NodeEvent>(256).sender};
    std::vector<std::shared_ptr<transport::TransportEndpoint>> endpoints_;
    std::shared_ptr<transport::TransportEndpoint> streamer_endpoint_;
    rt::Sender<NodeCommand> commands_;
    std::optional<rt::Receiver<NodeCommand>> commands_rx_;
    std::unique_ptr<Streamer> streamer_;
    std::optional<rt::AbortOnDrop<void>> loop_;
    std::vector<transport::DialedConnection> links_;
    std::vector<std::unique_ptr<WatchDriver>> watches_;
};

TEST_F(StreamerOverQuic, AViewerWithTheInviteGetsAnAdmitSignedForItsConnection) {
    go_live(1);
    auto& watch = connect_viewer(52, quic_invite(1));
    ASSERT_TRUE(run_until(
        [&] { return std::holds_alternative<session::viewer::phase::Watching>(watch.session().state()); },
        5s))
        << "records seen: " << watch.records().size();
    ASSERT_EQ(watch.records().size(), 1u);
    const auto& admit = watch.records().front();
    EXPECT_TRUE(admit.verified);
    EXPECT_EQ(admit.envelope.kind, 1);
    EXPECT_EQ(admit.envelope.seq, 0u);
    const proto::PeerId viewer_key = endpoints_.back()->shared->id();
    EXPECT_TRUE(nacl_accepts(admit.bytes, watch, viewer_key));
    auto forged = admit.bytes;
    forged[proto::kEnvelopeSize] ^= 1;
    EXPECT_FALSE(nacl_accepts(forged, watch, viewer_key));
    // On the streamer's side: one viewer, greeted and admitted, its link attached by the peer task.
    ASSERT_TRUE(run_until(
        [&] {
            return streamer_->viewers().size() == 1 && streamer_->viewers().begin()->second.link &&
                   !streamer_->session().peers.empty() &&
                   streamer_->session().peers.begin()->second.admitted();
        },
        3s));
    EXPECT_FALSE(watch.closed().has_value());
}

// Refusals over the wire: each viewer gets exactly one signed Denied in its own envelope version, at
// sequence 0, and then the streamer's close with code 4. A refusal also bars the viewer's source for a
// while, so every row has a streamer of its own.
struct RefusalRow {
    const char* name;
    bool live;
    std::optional<std::uint8_t> invite;
    std::uint8_t version;
};

class RefusalOverQuic : public StreamerOverQuic, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalOverQuic, OneDeniedInTheViewersVersionThenCloseFour) {
    const RefusalRow& r = GetParam();
    if (r.live) go_live(1);
    std::optional<ss::InviteCode> invite;
    if (r.invite) invite = quic_invite(*r.invite);
    auto& watch = connect_viewer(60, invite, r.version);
    const proto::PeerId viewer_key = endpoints_.back()->shared->id();
    ASSERT_TRUE(run_until([&] { return watch.closed().has_value(); }, 5s));
    EXPECT_EQ(watch.closed()->peer_code, 4u);
    ASSERT_EQ(watch.records().size(), 1u);
    const auto& denied = watch.records().front();
    ASSERT_GE(denied.bytes.size(), proto::kEnvelopeSize + proto::kSignatureSize);
    EXPECT_EQ(denied.bytes[0], r.version);
    EXPECT_EQ(denied.bytes[1], proto::kKindDenied);
    EXPECT_EQ(denied.envelope.seq, 0u);
    EXPECT_TRUE(nacl_accepts(denied.bytes, watch, viewer_key));
    EXPECT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalOverQuic,
                         ::testing::Values(RefusalRow{"Offline", false, std::nullopt, proto::kCurrentVersion},
                                           RefusalRow{"OfflineFirstVersion", false, std::nullopt, 1},
                                           RefusalRow{"UnknownInvite", true, 9, proto::kCurrentVersion},
                                           RefusalRow{"UnknownInviteFirstVersion", true, 9, 1}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qm::node::streamer
