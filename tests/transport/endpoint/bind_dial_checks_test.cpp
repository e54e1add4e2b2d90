// Bind's configuration checks and the dial's checks made before anything is sent, through the p2p
// layer's fake (the binder is counted, so "nothing bound" is seen).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using p2p::testing::settle;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::Field;

// Binds clients and servers on one fake network. bind() goes through a binder that counts calls
// and records the options it was given, so a test can tell a fault caught before binding from one
// reported by the layer. bind_at() makes a server with a chosen address, and target_of() turns it
// into something dial_peer() accepts. Endpoints bound successfully are collected in bound_ and
// closed in TearDown.
class BindDialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_shared<rt::VirtualClock>();
        rt::install_clock(io_, clock_);
        net_ = p2p::FakeNetwork::create(io_.get_executor());
    }
    void TearDown() override {
        // The consumers hold servers and a pointer to peers_, so they stop first, and the accepted
        // peers are dropped before their endpoints close. Closing needs io_ to run, and the final
        // settle lets the remaining tasks end while the fixture still exists.
        consumers_.clear();
        peers_.clear();
        for (auto& e : bound_) run(io_, close_endpoint(*e));
        bound_.clear();
        settle(io_, std::chrono::milliseconds(10));
    }
    TransportResult<std::shared_ptr<TransportEndpoint>> bind(EndpointConfig config, std::uint8_t key = 1) {
        auto net = net_;
        // The lambda copies these pointers, not `this`; they point to members, so the binder may
        // run only while the fixture lives.
        auto* binds = &binds_;
        auto* options_seen = &options_;
        auto result = run(io_, bind_endpoint(std::move(config), key_from(key), [=](p2p::EndpointOptions o) {
                              // Counted before the layer is asked, so a bind that the layer itself
                              // refuses counts too. The options are copied before they are moved
                              // on, and a later bind overwrites them.
                              ++*binds;
                              *options_seen = o;
                              return net->bind(std::move(o));
                          }));
        // A failed bind adds nothing here, so TearDown closes only endpoints that exist.
        if (result) bound_.push_back(*result);
        return result;
    }

    // A server bound through the fake at `address`:5000, with a streamer double that takes its peers.
    std::shared_ptr<TransportEndpoint> bind_at(const char* address) {
        auto net = net_;
        const p2p::SocketAddr where(asio::ip::make_address(address), 5000);
        // The key follows from the number of endpoints bound so far: 100 for a server bound first,
        // 101 after one client. It thus differs from bind()'s default key 1.
        auto result = run(io_, bind_endpoint({}, key_from(static_cast<std::uint8_t>(100 + bound_.size())),
                                             [=](p2p::EndpointOptions o) {
                                                 // Replaces whatever addresses bind_endpoint() chose,
                                                 // so the server sits at the address that the test
                                                 // wants to dial.
                                                 o.bind_addresses = {where};
                                                 return net->bind(std::move(o));
                                             }));
        EXPECT_THAT(result, HoldsValue());
        bound_.push_back(*result);
        // Without a consumer, accepted peers would pile up in the accept channel, and a full
        // channel gets newcomers closed.
        consumers_.emplace_back(rt::spawn(io_.get_executor(), take_all(*result, &peers_)));
        return *result;
    }
    static p2p::Task<void> take_all(std::shared_ptr<TransportEndpoint> server, std::vector<AcceptedPeer>* peers) {
        for (;;) {
            auto peer = co_await server->shared->next_accepted();
            if (!peer) co_return;
            peers->push_back(std::move(*peer));
        }
    }
    DialTarget target_of(const std::shared_ptr<TransportEndpoint>& server) {
        // Direct addresses only: no relay and no relay consent. The last member is the identity
        // that the dial expects to find there.
        return DialTarget{server->shared->endpoint()->local_addresses(), std::nullopt, std::nullopt,
                          server->shared->id()};
    }

    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<p2p::FakeNetwork> net_;
    std::vector<rt::AbortOnDrop<void>> consumers_;
    std::vector<AcceptedPeer> peers_;
    int binds_{0};
    p2p::EndpointOptions options_;
    std::vector<std::shared_ptr<TransportEndpoint>> bound_;
};

// Group and key are matched along with the kind, so a test fails if another check rejects the
// configuration first.
auto invalid(ConfigGroup group, std::string_view key) {
    return HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::InvalidConfig),
                            Field(&TransportError::group, group), Field(&TransportError::key, key)));
}
auto context(std::string_view what) {
    return HoldsError(
        AllOf(Field(&TransportError::kind, TransportErrorKind::Context), Field(&TransportError::what, what)));
}
auto kind(TransportErrorKind k) {
    return HoldsError(Field(&TransportError::kind, k));
}

TEST_F(BindDialTest, ConfigurationFaultsFailBeforeAnythingIsBound) {
    EndpointConfig nine;
    // Nine entries are one too many; the next test binds with eight. The idle timeout is wrong as
    // well, and getting "relay_urls" back shows which check runs first.
    nine.relay_urls.assign(9, "https://relay.example.com");
    nine.quic.idle_timeout = 0s;  // checked only after the relay count
    EXPECT_THAT(bind(nine), invalid(ConfigGroup::Endpoint, "relay_urls"));

    EndpointConfig quic;
    // Equal is already refused: the keep-alive interval has to be shorter than the idle timeout,
    // or the connection could expire before a keep-alive goes out.
    quic.quic.keep_alive = quic.quic.idle_timeout;
    EXPECT_THAT(bind(quic), invalid(ConfigGroup::Quic, "keep_alive"));

    EndpointConfig admission;
    admission.admission.reserved_known = 9;
    EXPECT_THAT(bind(admission), invalid(ConfigGroup::Admission, "reserved_known"));

    EndpointConfig bad_relay;
    // The first URL is good and the second is not https, so one bad entry fails the whole list.
    // This fault is reported as a Context error, unlike the InvalidConfig of the three cases
    // before.
    bad_relay.relay_urls = {"https://relay.example.com", "http://relay.example.com"};
    EXPECT_THAT(bind(bad_relay), context(kParsingRelayUrl));
    // One count covers all four attempts: none of them reached the binder.
    EXPECT_EQ(binds_, 0);
}

TEST_F(BindDialTest, RelayListAndBindPortReachTheLayer) {
    EndpointConfig config;
    // Seven copies of one URL and a different one at index 3 come out as two entries, with
    // duplicates dropped. "another" stands first although it was given later, so the order is not
    // that of the configuration.
    config.relay_urls.assign(8, "https://relay.example.com");
    config.relay_urls[3] = "https://another.example.com";
    config.bind_port = 47000;
    ASSERT_THAT(bind(config), HoldsValue());
    ASSERT_TRUE(options_.relays.has_value());
    EXPECT_EQ(options_.relays->urls(),
              (std::vector<std::string>{"https://another.example.com", "https://relay.example.com"}));
    ASSERT_EQ(options_.bind_addresses.size(), 2u);
    // One configured port becomes two binds, the IPv4 and the IPv6 wildcard address, both on
    // 47000.
    EXPECT_EQ(options_.bind_addresses[0], p2p::SocketAddr(asio::ip::address_v4::any(), 47000));
    EXPECT_EQ(options_.bind_addresses[1], p2p::SocketAddr(asio::ip::address_v6::any(), 47000));
    EXPECT_EQ(options_.protocols, std::vector<p2p::Bytes>{media_protocol()});

    // A different key for the second endpoint on this network; options_ now holds what this bind
    // passed on.
    ASSERT_THAT(bind({}, 2), HoldsValue());
    EXPECT_FALSE(options_.relays.has_value()) << "an empty list: no relay at all";
    EXPECT_TRUE(options_.bind_addresses.empty()) << "port 0 keeps the layer's default binds";
}

TEST_F(BindDialTest, FailedBindLeavesNoTaskRunning) {
    EndpointConfig config;
    config.bind_port = 47001;
    ASSERT_THAT(bind(config, 1), HoldsValue());
    // Counted after the first bind, so that endpoint's own tasks belong to the baseline and only
    // leftovers of the failed bind could raise the number.
    const auto tasks_before = rt::live_tasks(io_.get_executor());
    EXPECT_THAT(bind(config, 2), context(kBindingEndpoint)) << "the port is taken";
    EXPECT_EQ(rt::live_tasks(io_.get_executor()), tasks_before);
}

TEST_F(BindDialTest, DialChecksRefuseBeforeAnythingIsSent) {
    EndpointConfig config;
    config.relay_urls = {"https://relay.example.com"};
    auto client = bind(config);
    ASSERT_THAT(client, HoldsValue());
    auto shared = (*client)->shared;
    // No endpoint is ever bound with this key, so each error below has to come from the dial's own
    // checks.
    const p2p::PeerId streamer = key_from(9).public_key();
    auto dial = [&](DialTarget target) { return run(io_, dial_peer(shared, std::move(target))); };

    // Each address is unusable for its own reason: unspecified, loopback, and port 0. Once they
    // are filtered out nothing is left to dial, and no relay is named to fall back on.
    DialTarget nothing{{p2p::SocketAddr(asio::ip::make_address("0.0.0.0"), 5000),
                        p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 5000),
                        p2p::SocketAddr(asio::ip::make_address("192.168.1.10"), 0)},
                       std::nullopt, std::nullopt, streamer};
    EXPECT_THAT(dial(nothing), kind(TransportErrorKind::NoAddress));

    // A usable address, so the cases that follow get past the address check and fail on the relay,
    // the consent or the key.
    const std::vector<p2p::SocketAddr> usable{p2p::SocketAddr(asio::ip::make_address("11.0.0.5"), 5000)};
    // The relay is not in the client's own relay_urls and no consent comes with it. A consent that
    // is present but names another host gives a different error, as the next two cases show.
    EXPECT_THAT(dial({usable, "https://stranger.example.com", std::nullopt, streamer}),
                kind(TransportErrorKind::RelayNotAllowed));
    // The consent names a host: another host's, however written, is no consent to this one.
    EXPECT_THAT(dial({usable, "https://stranger.example.com", "another.example.com", streamer}),
                kind(TransportErrorKind::RelayConsentMismatch));
    // Here the consent is written as a URL, and its host is the relay's without the final letter.
    // Hosts must match in full; a common beginning is not enough.
    EXPECT_THAT(dial({usable, "https://stranger.example.com", "https://stranger.example.co/", streamer}),
                kind(TransportErrorKind::RelayConsentMismatch));

    p2p::PeerId not_a_key;
    not_a_key.bytes.fill(0);
    not_a_key.bytes[31] = 0x80;  // not a point of the curve that is usable
    EXPECT_THAT(dial({usable, std::nullopt, std::nullopt, not_a_key}), kind(TransportErrorKind::PeerMismatch));
}

// A server whose fake endpoint sits at a global-looking address, so that the dial may dial it.
TEST_F(BindDialTest, HandshakeStillRunningAtTheLimitTimesOut) {
    auto client = bind({});
    ASSERT_THAT(client, HoldsValue());
    auto server = bind_at("11.0.0.50");
    // Held only once both endpoints are up, so the dial is the one handshake that stalls.
    net_->hold_handshakes(true);
    const auto started = clock_->now();
    auto result = run(io_, dial_peer((*client)->shared, target_of(server)));
    EXPECT_THAT(result, kind(TransportErrorKind::TimedOut));
    // The clock is virtual and run() returns when the dial does, so the elapsed time can be
    // compared for equality, without a tolerance.
    EXPECT_EQ(clock_->now() - started, 3s);
    net_->hold_handshakes(false);
}

TEST_F(BindDialTest, PathWatchPublishesFlipsAndLetsTheLinkGoWhenTheConnectionCloses) {
    auto client = bind({});
    ASSERT_THAT(client, HoldsValue());
    auto server = bind_at("11.0.0.51");
    auto dialled = run(io_, dial_peer((*client)->shared, target_of(server)));
    ASSERT_THAT(dialled, HoldsValue());
    // A weak pointer, so that the test can watch the link's lifetime without prolonging it.
    std::weak_ptr<MediaLink> weak = dialled->handle.link;
    // Subscribed before the paths change, so the first flip counts as news for this reader.
    auto readers = dialled->handle.link->subscribe_relayed();
    // A plain pointer reached through the link's connection; it may be used only while the handle
    // below still holds that link.
    auto* control = p2p::fake_control(*dialled->handle.link->connection());
    ASSERT_NE(control, nullptr);

    auto relay_only = p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Relay}}, std::nullopt};
    control->set_paths(relay_only);
    // The path watch runs as a task of its own, so io_ has to run for a while before a new list
    // shows in relayed().
    settle(io_, std::chrono::milliseconds(60));
    EXPECT_TRUE(dialled->handle.link->relayed());
    EXPECT_TRUE(readers.has_changed());
    // Clears the reader's flag, so a later has_changed() can only report something newer than this
    // flip.
    readers.mark_unchanged();

    // A selected direct path decides even beside a relay path.
    control->set_paths(p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Relay},
                                      p2p::PathInfo{.id = 2, .kind = p2p::PathKind::Direct}},
                                     2});
    settle(io_, std::chrono::milliseconds(60));
    EXPECT_FALSE(dialled->handle.link->relayed());
    readers.mark_unchanged();
    // Unchanged values wake nobody.
    settle(io_, std::chrono::milliseconds(200));
    EXPECT_FALSE(readers.has_changed());

    // Guard and handle both have to go, or the test itself would keep the link. `readers` stays in
    // scope, so the check also shows that a subscription does not keep the link alive.
    dialled->guard.release();
    dialled->handle = {};
    settle(io_, std::chrono::milliseconds(60));
    EXPECT_TRUE(weak.expired()) << "the watch let the link go once the connection closed";
}

TEST_F(BindDialTest, FrameReceiveLimitIsClampedToAtLeastOneMillisecond) {
    auto server = bind_at("11.0.0.52");
    // Below the minimum, 500 us is raised to 1 ms; 1 s is above it and passes unchanged.
    for (auto [configured, expected] : {std::pair<Duration, Duration>{500us, 1ms}, {1s, 1s}}) {
        EndpointConfig config;
        config.quic.frame_receive_timeout = configured;
        // bound_ grows with every round, so the clients get keys 61 and 62 and the one server sees
        // two different peers.
        auto client = bind(config, static_cast<std::uint8_t>(60 + bound_.size()));
        ASSERT_THAT(client, HoldsValue());
        auto dialled = run(io_, dial_peer((*client)->shared, target_of(server)));
        ASSERT_THAT(dialled, HoldsValue());
        EXPECT_EQ(dialled->handle.link->frame_receive_limit(), std::optional<Duration>(expected));
        EXPECT_NE(dialled->handle.link->runtime(), nullptr);
    }
}

// A selected id found in the list decides alone. With none selected, or an id that is not listed,
// the link counts as relayed only if the list is not empty and holds nothing but relay paths.
TEST(PathRule, SelectedPathDecidesOtherwiseOnlyAnAllRelayListIsRelayed) {
    using p2p::PathInfo;
    using p2p::PathKind;
    const PathInfo relay{.id = 1, .kind = PathKind::Relay};
    const PathInfo direct{.id = 2, .kind = PathKind::Direct};
    const PathInfo direct2{.id = 3, .kind = PathKind::Direct};
    struct Case {
        const char* name;
        p2p::PathList list;
        bool relayed;
    };
    // In the last case id 9 matches no path, so the rule falls back to the whole list, which is
    // all relay. The empty list gives false, since no path shows that a relay is in use.
    const std::vector<Case> cases = {
        {"no path", {{}, std::nullopt}, false},
        {"relay and direct, none selected", {{relay, direct}, std::nullopt}, false},
        {"two direct", {{direct, direct2}, std::nullopt}, false},
        {"relay only", {{relay}, std::nullopt}, true},
        {"selected direct beside relay", {{relay, direct}, 2}, false},
        {"selected relay beside direct", {{relay, direct}, 1}, true},
        {"selected id not in the list", {{relay}, 9}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uses_relay_path(c.list), c.relayed) << c.name;
        // The two functions are exact opposites for each case, so has_direct_path() is true even
        // for the empty list; it does not prove that a direct path exists.
        EXPECT_EQ(has_direct_path(c.list), !c.relayed) << c.name;
    }
}

}  // namespace
}  // namespace qm::transport
