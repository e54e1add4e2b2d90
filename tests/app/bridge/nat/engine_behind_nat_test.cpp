// The engine started as the application starts it, inside a home network behind a router of network
// namespaces (tests/p2p/nat's lab), with the relay and its STUN service on the public side: the endpoint's
// ticket carries the router's outside address as the relay's STUN service saw it and the port the router
// mapped for it, and a peer in another home network reaches the engine at the mapped one.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../fake_app.hpp"
#include "app/bridge/engine_start.hpp"
#include "app/bridge/engine_stop.hpp"
#include "app/bridge/network_check_slot.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "p2p/harness.hpp"
#include "p2p/nat/nat_lab.hpp"
#include "p2p/relay/test_certificates.hpp"
#include "p2p/relay_server.hpp"
#include "proto/signer.hpp"
#include "sys/thread.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::app::bridge {
namespace {

using namespace std::chrono_literals;
using p2p::nat::testing::kPublicB;
using p2p::nat::testing::kRelayAddress;
using p2p::nat::testing::NatLab;
using p2p::nat::testing::Place;

// The lab's DNS: every relay host is the relay's public address.
class LabResolver final : public transport::RelayHostResolver {
  public:
    p2p::Task<transport::TransportResult<transport::AddressList>> resolve_relay_host(std::string) override {
        co_return transport::AddressList{asio::ip::make_address(kRelayAddress)};
    }
};

std::string text_of(const p2p::SocketAddr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }

// The relay in PUBLIC, with its STUN service on the port the engine asks relays at.
class LabRelay {
  public:
    LabRelay(NatLab& lab, const p2p::testing::Certificates& certificates) {
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([&, this] {
            if (!lab.enter(Place::Public)) {
                started.set_value("could not enter PUBLIC");
                return;
            }
            asio::io_context io;
            p2p::RelayServerOptions options;
            // A relay URL names no port of its own: the relay listens on 443.
            options.listen = asio::ip::tcp::endpoint(asio::ip::make_address(kRelayAddress), 443);
            options.stun = asio::ip::udp::endpoint(asio::ip::make_address(kRelayAddress), kRelayStunPort);
            options.host_name = p2p::testing::kRelayHost;
            options.certificate_chain = certificates.chain;
            options.private_key = certificates.key;
            auto server = p2p::RelayServer::start(io.get_executor(), options);
            if (!server) {
                started.set_value(std::string("the relay did not start: ") +
                                  p2p::relay_server_error_text(server.error()));
                return;
            }
            url_ = "https://" + std::string(p2p::testing::kRelayHost);
            started.set_value("");
            while (!stop_) io.run_for(20ms);
            stun_answers_ = (*server)->stats().stun_answers;
            (*server)->close();
            io.restart();
            io.run_for(100ms);
        });
        failure_ = result.wait_for(30s) == std::future_status::ready ? result.get() : "the relay did not start";
    }
    ~LabRelay() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& failure() const { return failure_; }
    const std::string& url() const { return url_; }
    std::uint64_t stun_answers() const { return stun_answers_; }

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string failure_, url_;
    std::uint64_t stun_answers_{0};
};

// A peer in LAN A dials `target` directly, with the engine's protocol; "" once the handshake completed.
std::string dial_from_lan_a(NatLab& lab, const p2p::PeerAddr& target) {
    std::string outcome = "the dial did not run";
    std::thread dialler([&] {
        if (!lab.enter(Place::LanA)) {
            outcome = "could not enter LAN A";
            return;
        }
        auto harness = p2p::testing::make_real_harness();
        p2p::EndpointOptions options;
        options.secret_key = p2p::testing::key_from(7);
        options.protocols = {transport::media_protocol()};
        options.bind_addresses = {p2p::SocketAddr(asio::ip::make_address("0.0.0.0"), 0)};
        auto endpoint = harness->bind(std::move(options));
        if (!endpoint) {
            outcome = "the dialler could not bind";
            return;
        }
        auto attempt = [&]() -> p2p::Task<std::string> {
            auto dial = (*endpoint)->connect(target, transport::media_protocol(), {});
            if (!dial) co_return "the dial was refused";
            auto established = co_await (*dial)->established();
            if (!established) co_return "the handshake failed: " + p2p::describe(established.error());
            (*established)->close(0);
            co_return "";
        };
        try {
            outcome = p2p::testing::run(harness->io(), attempt(), 60s);
        } catch (const std::exception& e) {
            outcome = std::string("the dialler: ") + e.what();
        }
        p2p::testing::run(harness->io(), (*endpoint)->close());
    });
    dialler.join();
    return outcome;
}

class EngineBehindANat : public ::testing::Test {
  protected:
    void SetUp() override {
        p2p::nat::testing::require_lab_facilities();
        if (HasFatalFailure() || IsSkipped()) return;
        QM_REQUIRE_FACILITY("GnuTLS's certtool", p2p::testing::have_certtool(), qm::testing::package("gnutls-bin"));
        QM_REQUIRE_FACILITY("miniupnpd", std::filesystem::exists("/usr/sbin/miniupnpd"),
                            qm::testing::package("miniupnpd-nftables"));
        lab_.emplace();
        ASSERT_EQ(lab_->failure(), "");
    }
    std::optional<NatLab> lab_;
};

// Router B gives every flow a port of its own, so the outside address the relay's STUN service reports and
// the one its miniupnpd maps differ, and only the mapped one lets a peer from elsewhere in. The main thread
// stays in LAN B while the engine runs: the port mapper finds its gateway in /proc/net/route, which shows
// the main thread's namespace.
TEST_F(EngineBehindANat, TheTicketCarriesTheMappedAndTheReflexiveAddressAndThePeerReachesTheMappedOne) {
    ASSERT_EQ(lab_->randomise_ports_of_router_b(), "");
    ASSERT_EQ(lab_->start_port_mapper_b(), "");
    auto certificates = p2p::testing::make_certificates();
    ASSERT_TRUE(certificates);
    LabRelay relay(*lab_, *certificates);
    ASSERT_EQ(relay.failure(), "");

    auto app = std::make_shared<testing::FakeApp>();
    app->network_check = std::make_shared<NetworkCheckSlot>();
    auto exit_state = std::make_shared<ExitState>();
    exit_state->app = app;
    const auto outside = asio::ip::make_address(kPublicB);
    transport::EndpointTicket ticket;
    std::string mapping_rules, dialled = "not dialled";
    std::optional<p2p::SocketAddr> mapped, reflexive;
    std::vector<std::string> stop_problems;

    ASSERT_TRUE(lab_->inside(Place::LanB, [&] {
        auto started = start_media_host({.ui_thread = std::thread::id()});
        ASSERT_TRUE(started);
        std::array<std::uint8_t, 32> seed{};
        seed.fill(3);
        EngineStartArgs args;
        args.identity_key = portable::IdentityKey(std::span<const std::uint8_t, 32>(seed));
        args.node_config.own_public_key = proto::Ed25519Signer(seed).public_key();
        args.relay_urls = {relay.url()};
        // As setup starts it: the real QUIC layer with STUN and the port mapping; only the relay host's
        // name is answered by the lab rather than the machine's DNS.
        LaunchOptions launch;
        launch.resolver = std::make_shared<LabResolver>();
        start_engine({.app = app,
                      .sink = nullptr,
                      .exit_state = exit_state,
                      .args = std::move(args),
                      .media_host = std::make_unique<MediaHost>(std::move(*started)),
                      .launch = std::move(launch)});
        ASSERT_EQ(app->state->engine.current(), EngineState::Ready);
        auto engine = app->network_check->get();
        ASSERT_TRUE(engine && engine->endpoint);
        const auto& shared = engine->endpoint->shared;

        // The ticket once it holds two outside addresses: the mapping (a port in router B's forwarding
        // rules) and the STUN answer (any other port).
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            ticket = shared->ticket.borrow();
            mapping_rules = lab_->run_in(Place::RouterB, "nft list chain inet nat prerouting_miniupnpd");
            mapped.reset();
            reflexive.reset();
            for (const auto& address : ticket.public_addrs) {
                if (address.address() != outside) continue;
                const bool in_rules =
                    mapping_rules.find("dport " + std::to_string(address.port()) + " ") != std::string::npos;
                (in_rules ? mapped : reflexive) = address;
            }
            if (mapped && reflexive) break;
        }
        if (mapped) dialled = dial_from_lan_a(*lab_, p2p::PeerAddr{shared->id(), std::nullopt, {*mapped}});
        engine.reset();
        app->network_check->engine.reset();

        std::optional<EngineStopParts> parts;
        {
            std::lock_guard lock(exit_state->engine_slot_mutex);
            parts.swap(exit_state->engine_slot);
        }
        // Room for a loaded machine: the shipped 1.75 s for the engine task has been outlasted there.
        stop_problems = stop_engine(app->state->engine.take(), std::move(parts), nullptr,
                                    {.engine_task = 60s, .runtime = 30s, .forwarder = 30s, .endpoint = 30s});
    }));
    relay.stop();

    std::string seen;
    for (const auto& a : ticket.public_addrs) seen += " " + text_of(a);
    ASSERT_TRUE(mapped) << "no mapped address in the ticket; it has" << seen << "\nrouter B's rules:\n"
                        << mapping_rules;
    ASSERT_TRUE(reflexive) << "no STUN-reported address in the ticket; it has" << seen;
    EXPECT_NE(mapped->port(), reflexive->port());
    EXPECT_GE(relay.stun_answers(), 1u) << "the engine asked the relay's STUN service";
    // The invite takes the outside addresses first.
    const auto parts = node::streamer::invite_ticket_parts(ticket, "");
    ASSERT_GE(parts.direct.size(), 2u);
    std::vector<std::uint16_t> first_ports{parts.direct[0].port, parts.direct[1].port};
    EXPECT_NE(std::find(first_ports.begin(), first_ports.end(), mapped->port()), first_ports.end());
    EXPECT_NE(std::find(first_ports.begin(), first_ports.end(), reflexive->port()), first_ports.end());
    EXPECT_EQ(dialled, "") << "a peer in LAN A dialling " << text_of(*mapped);
    EXPECT_TRUE(stop_problems.empty()) << stop_problems.front();
    std::cout << "the ticket's outside addresses:" << seen << " (mapped " << text_of(*mapped) << "), relay "
              << ticket.relay_url.value_or("none") << "\n";
}

}  // namespace
}  // namespace qm::app::bridge
