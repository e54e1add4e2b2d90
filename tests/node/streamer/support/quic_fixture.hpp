#pragma once
// The streamer task over the engine's real endpoint (bind_endpoint on the loopback of a namespace of the
// suite's own, real clock) and viewers around the real viewer session that dial it from bound endpoints of
// their own. Dials refuse loopback addresses: the namespace gives its loopback 11.0.0.1 to 11.0.0.4, and a
// viewer that dials the streamer at 11.0.0.n comes from that address, so that viewers can have distinct
// sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/streamer/mod.hpp"
#include "node/streamer/support/nacl_check.hpp"
#include "p2p/harness.hpp"  // tests/p2p
#include "proto/envelope.hpp"
#include "proto/viewer_message.hpp"
#include "rt/blocking_pool.hpp"
#include "session/streamer/e2e_watch_driver.hpp"
#include "support/blocking_jobs.hpp"
#include "transport/endpoint/private_network.hpp"  // tests/transport

namespace qm::node::streamer {

using namespace std::chrono_literals;
namespace ss = session::streamer;
using session::streamer::e2e::WatchDriver;
using session::streamer::e2e::WatchOptions;

inline constexpr std::uint8_t kQuicStreamerSeed = 41;

inline std::shared_ptr<const proto::Ed25519Signer> quic_signer_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);  // the seed p2p::testing::key_from uses for an endpoint's key
    return std::make_shared<const proto::Ed25519Signer>(bytes);
}

inline ss::InviteCode quic_invite(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    return ss::InviteCode(std::span<const std::uint8_t, 16>(bytes));
}

// A viewer's notice as its first record: 14 bytes, too short for the records before the greeting.
inline const std::vector<std::uint8_t> kEarlyNotice{
    0, 14, proto::kCurrentVersion, proto::kKindViewerNoticeB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Opens the viewer's control stream and writes `bytes` on it; the stream stays open in `kept`.
inline p2p::Task<bool> open_and_write(std::shared_ptr<p2p::Connection> connection,
                                      std::vector<std::uint8_t> bytes, std::optional<p2p::BiStream>& kept) {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return false;
    auto written = co_await opened->send->write_all(bytes);
    kept.emplace(std::move(*opened));
    co_return written.has_value();
}

class StreamerOverQuic : public ::testing::Test {
  protected:
    void SetUp() override {
        // Dials refuse loopback addresses: the suite's own namespace gives its loopback global-looking ones.
        QM_REQUIRE_FACILITY("network namespaces", transport::testing::enter_private_network(),
                            "run the suite as root: it makes a network namespace of its own");
        identity_ = quic_signer_of(kQuicStreamerSeed);
        streamer_endpoint_ = bind(kQuicStreamerSeed, streamer_endpoint_config());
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
        prepare(start, options);
        blocking_ = start.blocking;
        streamer_ = std::make_unique<Streamer>(std::move(start), std::move(options), io_.get_executor());
        loop_.emplace(rt::spawn(io_.get_executor(), streamer_->run(*commands_rx_)));
    }
    // The UDP ports of an endpoint (the streamer's when none is named).
    std::vector<std::uint16_t> ports_of(const transport::TransportEndpoint& endpoint) {
        std::vector<std::uint16_t> ports;
        for (const auto& address : endpoint.shared->endpoint()->local_addresses())
            ports.push_back(address.port());
        return ports;
    }

    // Stopped tasks unwind only when the loop next runs them, and a blocking job ends on its own thread and
    // wakes its task through the loop: each must have done so before what it uses goes. On a loaded machine
    // a fixed 50 ms of the loop could run none of it, and the watch drivers' aborted tasks (or a media job's
    // end) then ran into freed memory.
    void TearDown() override {
        for (auto& watch : watches_) watch->stop();
        if (loop_) {
            (*loop_)->abort();
            EXPECT_TRUE(run_until([&] { return (*loop_)->is_finished(); }, 60s))
                << "the streamer's task did not end within 60 s of its abort";
        }
        loop_.reset();
        streamer_.reset();
        qm::testing::finish_blocking_jobs(io_, {blocking_.get()});
        for (auto& endpoint : endpoints_) p2p::testing::run(io_, transport::close_endpoint(*endpoint));
        p2p::testing::settle(io_, 100ms);  // the stopped watches' tasks have unwound
        watches_.clear();
        retired_.clear();
        links_.clear();
        endpoints_.clear();
        p2p::testing::settle(io_, 100ms);
        blocking_.reset();  // its threads are idle: the pool joins them
    }

    // Keeps a stopped watch until the teardown, when its tasks have unwound (destroying it before the loop
    // ran them leaves them pointing at the freed driver).
    void retire(std::unique_ptr<WatchDriver> watch) {
        watch->stop();
        retired_.push_back(std::move(watch));
    }

    std::shared_ptr<rt::Clock> clock() { return rt::clock_for(io_.get_executor()); }

    virtual transport::EndpointConfig streamer_endpoint_config() { return {}; }
    // What a suite adds to the streamer's start (its media, its invite channel) before the task runs.
    virtual void prepare(StreamerStart&, StreamerOptions&) {}

    std::shared_ptr<transport::TransportEndpoint> bind(std::uint8_t seed,
                                                       transport::EndpointConfig config = {}) {
        auto bound =
            p2p::testing::run(io_, transport::bind_endpoint(std::move(config), p2p::testing::key_from(seed)));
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

    // A viewer of key `seed` dials the streamer at 11.0.0.`address` (or at `via`, a proxy in front of it)
    // from its own endpoint; the connection. (An endpoint bound before for the same key is used again.)
    std::shared_ptr<transport::MediaLink> dial(std::uint8_t seed, int address = 1,
                                               std::optional<asio::ip::udp::endpoint> via = {}) {
        auto dialled = via ? try_dial_to(seed, *via) : try_dial(seed, address);
        EXPECT_TRUE(dialled.has_value()) << transport::describe(dialled.error());
        return dialled ? *dialled : nullptr;
    }
    // ... or the dial's failure.
    std::expected<std::shared_ptr<transport::MediaLink>, transport::TransportError> try_dial(std::uint8_t seed,
                                                                                           int address) {
        std::uint16_t port = 0;
        for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses())
            if (local.address().is_v4()) port = local.port();
        return try_dial_to(seed, {asio::ip::make_address("11.0.0." + std::to_string(address)), port});
    }
    // ... at `to`.
    std::expected<std::shared_ptr<transport::MediaLink>, transport::TransportError> try_dial_to(
        std::uint8_t seed, const asio::ip::udp::endpoint& to) {
        std::shared_ptr<transport::TransportEndpoint> endpoint;
        for (const auto& bound : endpoints_) {
            if (bound->shared->id() == quic_signer_of(seed)->public_key()) endpoint = bound;
        }
        if (!endpoint) endpoint = bind(seed);
        transport::DialTarget target;
        target.direct_addresses.push_back(to);
        target.remote_key = streamer_endpoint_->shared->id();
        auto dialled = p2p::testing::run(io_, transport::dial_peer(endpoint->shared, target));
        if (!dialled) return std::unexpected(dialled.error());
        auto link = dialled->handle.link;
        links_.push_back(std::move(*dialled));
        return link;
    }

    // A viewer's connection (key `seed`, from 11.0.0.`address`): a dial that a starved thread let
    // time out is made again a second later; any other failure fails the test.
    std::shared_ptr<transport::MediaLink> dial_patiently(std::uint8_t seed, int address) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto link = try_dial(seed, address);
            if (link) return *link;
            if (link.error().kind != transport::TransportErrorKind::TimedOut) {
                ADD_FAILURE() << transport::describe(link.error());
                return nullptr;
            }
            run_for(1100ms);
        }
        ADD_FAILURE() << "ten dials timed out";
        return nullptr;
    }

    // ... and greets it through a watch around the viewer session. A dial that timed out on a starved thread
    // is made again as above; one that failed for good fails the test (see watch_over).
    WatchDriver& connect_viewer(std::uint8_t seed, std::optional<ss::InviteCode> invite,
                                std::uint8_t version = proto::kCurrentVersion, int address = 1,
                                const std::function<void(WatchOptions&)>& adjust = {},
                                std::optional<asio::ip::udp::endpoint> via = {}) {
        auto link = via ? dial(seed, address, via) : dial_patiently(seed, address);
        return watch_over(std::move(link), seed, std::move(invite), version, adjust);
    }
    // A watch of the viewer of key `seed` over its connection `link`. Without a connection (its dial failed,
    // with the failure recorded) there is nothing to watch over: the test ends here, with that message,
    // instead of reading through a null link.
    WatchDriver& watch_over(std::shared_ptr<transport::MediaLink> link, std::uint8_t seed,
                            std::optional<ss::InviteCode> invite, std::uint8_t version = proto::kCurrentVersion,
                            const std::function<void(WatchOptions&)>& adjust = {}) {
        if (!link)
            throw std::runtime_error("viewer " + std::to_string(seed) + ": no connection to watch over, its dial failed");
        const proto::PeerId me = quic_signer_of(seed)->public_key();
        WatchOptions options{
            session::viewer::ViewerIdentity{me, *proto::parse_public_key(identity_->public_key()),
                                            session::viewer::HelloIdentity{me, "viewer", 0, 0}}};
        options.invite = invite;
        options.hello_version = version;
        options.closes_itself = false;  // the streamer's close is the one the viewer hears
        if (adjust) adjust(options);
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
    std::vector<std::unique_ptr<WatchDriver>> retired_;  // stopped watches, destroyed in the teardown
    std::shared_ptr<rt::BlockingPool> blocking_;         // the streamer's media jobs' pool, if the suite gave one
};

// A streamer whose endpoint closes a connection not greeted within 3 s of its first packet, the shortest
// wait that a heavily loaded machine still leaves a viewer for its handshake and its first record (with
// 400 ms for the handshake, a crowd's handshakes under ThreadSanitizer at a load of 40 all timed out).
class ImpatientStreamerOverQuic : public StreamerOverQuic {
  protected:
    transport::EndpointConfig streamer_endpoint_config() override {
        transport::EndpointConfig config;
        config.admission.auth_deadline = 3s;
        config.admission.handshake_timeout = 3s;
        return config;
    }
};

// A streamer whose endpoint counts each source's new connections over ten minutes instead of ten seconds,
// so that rounds of dials a loaded machine spreads out still fall in one window.
class OneWindowStreamerOverQuic : public StreamerOverQuic {
  protected:
    transport::EndpointConfig streamer_endpoint_config() override {
        transport::EndpointConfig config;
        config.admission.rate_window = 600s;
        return config;
    }
};

// A streamer whose endpoint lets strangers take every one of its eight places for unauthenticated
// connections, and counts new connections per source over one second instead of ten.
class CrowdedStreamerOverQuic : public StreamerOverQuic {
  protected:
    transport::EndpointConfig streamer_endpoint_config() override {
        transport::EndpointConfig config;
        config.admission.reserved_known = 0;
        config.admission.rate_window = 1s;
        return config;
    }

    // Goes live and fills the viewer table with 64 admitted viewers (keys 100 to 163) in waves of eight, two
    // from each of the four addresses and a second apart, within the endpoint's limits (8 unauthenticated
    // connections, 2 from one source, 10 new a second, 5 from one source a window). The stream's viewer cap
    // is raised past what the page may set, so that admitted viewers alone can fill the table.
    //
    // All of it runs on one thread, which a heavily loaded machine starves as the crowd grows: at a load of
    // 30 a viewer's dial came back seconds after the endpoint had taken its first packet, and the endpoint's
    // 5 s for the greeting (counted from that packet) had passed before the greeting was read. A viewer
    // closed so (code 5), or whose dial timed out, dials again with the next round, a second later.
    //
    // An admitted viewer's watch is stopped once it watches: its session would report every 50 ms, and 64
    // viewers' reports, ticks and acknowledgements on the one thread made each wave slower than the last
    // (at a load of 35 under the sanitizers a fill took minutes, and a starved round outlasted its limit).
    // Its connection stays open (keep-alives), with its control stream held by the stopped watch;
    // `admitted_` holds the links.
    void fill_table() {
        streamer_->session().settings.viewer_cap = kMaxViewers;
        go_live(1);
        constexpr int kWave = 8;
        constexpr int kRounds = 10;
        for (int wave = 0; wave < static_cast<int>(kMaxViewers) / kWave; ++wave) {
            std::vector<int> waiting(kWave);  // the wave's viewers not yet admitted, by place in the wave
            for (int i = 0; i < kWave; ++i) waiting[static_cast<std::size_t>(i)] = i;
            std::string history;
            for (int round = 0; !waiting.empty(); ++round) {
                if (round == kRounds) {
                    FAIL() << "wave " << wave << ": " << waiting.size() << " viewers never admitted;" << history
                           << "; table " << streamer_->viewers().size();
                }
                struct Try {
                    int place;
                    std::shared_ptr<transport::MediaLink> link;
                    WatchDriver* watch;
                };
                std::vector<Try> tries;
                for (const int i : waiting) {
                    const auto seed = static_cast<std::uint8_t>(100 + wave * kWave + i);
                    auto link = try_dial(seed, 1 + i % 4);
                    if (!link) {
                        ASSERT_EQ(link.error().kind, transport::TransportErrorKind::TimedOut)
                            << "wave " << wave << ", viewer " << i << ": " << transport::describe(link.error());
                        history += " " + std::to_string(i) + ": dial timed out;";
                        tries.push_back({i, nullptr, nullptr});
                        continue;
                    }
                    tries.push_back({i, *link, &watch_over(*link, seed, quic_invite(1))});
                }
                const auto watching = [](const Try& t) {
                    return t.watch &&
                           std::holds_alternative<session::viewer::phase::Watching>(t.watch->session().state());
                };
                const auto settled = [&] {
                    return std::all_of(tries.begin(), tries.end(), [&](const Try& t) {
                        return !t.link || watching(t) || t.link->connection()->error().has_value();
                    });
                };
                ASSERT_TRUE(run_until(settled, 120s)) << "wave " << wave << ": a viewer neither admitted nor closed";
                waiting.clear();
                for (const Try& t : tries) {
                    if (watching(t)) {
                        t.watch->stop();
                        admitted_.push_back(t.link);
                        continue;
                    }
                    waiting.push_back(t.place);
                    if (!t.link) continue;
                    // The watch is done: stopped now, destroyed with the fixture once its tasks have ended.
                    auto done = std::find_if(watches_.begin(), watches_.end(),
                                             [&](const auto& w) { return w.get() == t.watch; });
                    if (done != watches_.end()) {
                        retire(std::move(*done));
                        watches_.erase(done);
                    }
                    const auto reason = transport::close_reason_now(*t.link->connection());
                    ASSERT_EQ(reason.peer_code, transport::kCloseNotAuthenticated)
                        << "wave " << wave << ", viewer " << t.place << ": closed with kind "
                        << static_cast<int>(reason.kind) << ", code " << reason.peer_code;
                    history += " " + std::to_string(t.place) + ": closed before its greeting was read;";
                }
                run_for(1100ms);
            }
        }
        ASSERT_TRUE(run_until([&] { return streamer_->viewers().size() == kMaxViewers; }, 30s))
            << "table " << streamer_->viewers().size();
    }

    // The admitted viewers whose connection has ended, with how it ended (empty while all are open).
    std::string admitted_closed() const {
        std::string closed;
        for (std::size_t i = 0; i < admitted_.size(); ++i) {
            if (!admitted_[i]->connection()->error()) continue;
            const auto reason = transport::close_reason_now(*admitted_[i]->connection());
            closed += " viewer " + std::to_string(i) + ": kind " + std::to_string(static_cast<int>(reason.kind)) +
                      ", code " + std::to_string(reason.peer_code) + ";";
        }
        return closed;
    }

    std::vector<std::shared_ptr<transport::MediaLink>> admitted_;  // the viewers admitted, in order
};

}  // namespace qm::node::streamer
