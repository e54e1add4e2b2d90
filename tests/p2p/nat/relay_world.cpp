/*
 * Sets up a relay and two peers in the lab's namespaces, drives one connection between them and
 * reports what each side saw. run_world starts the relay thread, waits for its ports, then starts
 * the acceptor and dialler threads; each thread enters its namespace before it makes a socket,
 * because sockets belong to the namespace they are made in. The dialler dials once the acceptor is
 * ready, writes a patterned stream that the acceptor echoes, and polls the path list for a move.
 * The acceptor keeps serving until the dialler is done, and the relay stops after both, when its
 * counters are read.
 */
#include "p2p/nat/relay_world.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/harness.hpp"
#include "p2p/relay/test_certificates.hpp"
#include "p2p/relay_server.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::p2p::nat::testing {

namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

// Seeds for key_from(). Both threads derive the same keys from them, so the dialler can address
// the acceptor by public key, and the acceptor can check the dialler's, without exchanging
// anything first.
constexpr std::uint8_t kDiallerKey = 1;
constexpr std::uint8_t kAcceptorKey = 2;
// A multiple of 256, so offset * 131 alone would give every chunk the same bytes. The offset /
// kChunk term in pattern() sets them apart: the first byte is 0 in chunk 0 and 1 in chunk 1, and
// the pattern repeats after 256 chunks.
constexpr std::size_t kChunk = 8192;
// Chunks written before the move is awaited is unbounded; after it, this many more.
constexpr std::size_t kChunksAfterMove = 24;
// A connection that never moves still writes this many, over about as long as a move takes to show.
constexpr std::size_t kChunksWithoutMove = 120;

// Every relay host is the relay's public address, as the peers' DNS server would answer.
class RelayResolver final : public Resolver {
  public:
    Task<P2pResult<std::vector<asio::ip::address>>> resolve(std::string) override {
        co_return std::vector<asio::ip::address>{asio::ip::make_address(kRelayAddress)};
    }
};

// What the peers need to reach the relay. The relay listens on ports the system picks, so these
// values exist only once it runs, and its thread hands them over through a promise.
struct RelayInfo {
    std::string url;
    SocketAddr stun;
    std::filesystem::path ca;
};

std::string describe(const StreamError& error) {
    return "stream error " + std::to_string(static_cast<int>(error.kind)) + " (connection: " +
           p2p::describe(error.connection) + ")";
}

// The stream's byte at `offset`: a pattern that shows a lost, repeated or reordered chunk.
std::uint8_t pattern(std::size_t offset) { return static_cast<std::uint8_t>((offset * 131 + offset / kChunk) & 0xff); }

Bytes chunk_at(std::size_t index) {
    Bytes out(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) out[i] = pattern(index * kChunk + i);
    return out;
}

// False also when no path is selected or the selected id is missing from the list, so a false
// answer for Direct does not mean that the relay path is in use.
bool selected_kind(const PathList& list, PathKind kind) {
    if (!list.selected) return false;
    for (const auto& path : list.paths)
        if (path.id == *list.selected) return path.kind == kind;
    return false;
}

// Sends `text` until it comes back, a few times at most; datagrams may be lost.
Task<bool> datagram_round_trip(Connection& connection, std::string text) {
    auto executor = co_await asio::this_coro::executor;
    auto payload = std::make_shared<const Bytes>(p2p::testing::bytes_of(text));
    auto datagrams = connection.datagrams();
    // At most 20 sends with 100 ms of waiting after each, so about 2 s before it gives up. A
    // failed send or receive ends it at once, since repeating helps only against loss.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!connection.send_datagram(payload)) co_return false;
        rt::Timer timer(executor);
        timer.arm_after(100ms);
        for (;;) {
            // The timer is armed once per attempt, not per receive, so unrelated datagrams cannot
            // stretch the 100 ms. Index 1 is the timer branch and leads to the next send.
            auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(datagrams), rt::branch(timer));
            if (picked.index() == 1) break;
            auto& got = std::get<0>(picked);
            if (!got) co_return false;
            // Anything else is skipped and the wait goes on: a late echo of "over the relay", for
            // example, must not count as the answer to "after the stream". An echo of an earlier
            // attempt does count, as the payload is the same.
            if (*got == *payload) co_return true;
        }
    }
    co_return false;
}

// The endpoint once it is logged in at the relay and knows its address outside its NAT (and, with a port
// mapping, the mapped one as well).
std::shared_ptr<Endpoint> bind_peer(p2p::testing::Harness& harness, const RelayInfo& relay, std::uint8_t key,
                                    std::optional<rt::RuntimeHandle> port_mapping, const char* outside,
                                    std::string& failure) {
    EndpointOptions options;
    options.secret_key = p2p::testing::key_from(key);
    options.protocols = {p2p::testing::kAlpn};
    options.bind_addresses = {SocketAddr(asio::ip::make_address("0.0.0.0"), 0)};
    options.resolver = std::make_shared<RelayResolver>();
    options.relays.emplace();
    options.relays->add(relay.url);
    options.relay_ca_file = relay.ca;
    options.relay_step_timeout = 5s;
    options.stun_servers = {relay.stun};
    options.port_mapping = port_mapping;
    auto bound = harness.bind(std::move(options));
    if (!bound) {
        failure = "the endpoint could not be bound";
        return nullptr;
    }
    auto endpoint = *bound;
    const auto outside_address = asio::ip::make_address(outside);
    auto ready = [&] {
        auto now = endpoint->current_addresses();
        int outside_seen = 0;
        // Adds one for each direct address with the router's public IP, whatever its port. A
        // mapping needs two such entries, the STUN-reported one and the mapped one, which share
        // the IP.
        for (const auto& a : now.direct) outside_seen += a.address() == outside_address;
        return now.relay_url == relay.url && outside_seen >= (port_mapping ? 2 : 1);
    };
    auto wait_ready = [&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        // Shorter than the 15 s given to run() below, so the loop normally ends by itself and the
        // failure text can list the addresses seen so far.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Readiness also depends on the relay login, so the 250 ms sleep has the condition looked
        // at again even when no address change is signalled.
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            (void)co_await (endpoint->addresses_changed() || rt::sleep_for(250ms));
    };
    run(harness.io(), wait_ready(), 15s);
    if (!ready()) {
        std::string seen;
        for (const auto& a : endpoint->current_addresses().direct) seen += " " + a.address().to_string() + ":" + std::to_string(a.port());
        failure = "the endpoint did not log in at the relay or learn its outside address; it has" + seen;
        return nullptr;
    }
    return endpoint;
}

// Takes the connection by shared_ptr because it runs detached: its own copy keeps the connection
// alive until a receive or send fails, which is how the loop ends.
Task<void> echo_datagrams(std::shared_ptr<Connection> connection) {
    for (;;) {
        auto got = co_await connection->recv_datagram();
        if (!got) co_return;
        if (!connection->send_datagram(std::make_shared<const Bytes>(std::move(*got)))) co_return;
    }
}

// Echoes the dialler's one stream to its end; "" or what failed.
Task<std::string> echo_stream(std::shared_ptr<Connection> connection) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return "the acceptor got no stream";
    for (;;) {
        auto data = co_await stream->recv->read(1 << 16);
        if (!data) co_return "the acceptor's read failed: " + describe(data.error());
        // An empty read is the end of the dialler's stream, not an error. Only then is the echo's
        // own side finished, which lets read_echo end in turn.
        if (data->empty()) break;
        // The next read waits for this write, so the echo keeps the byte order and holds no more
        // than one read's data at a time.
        if (!co_await stream->send->write_all(*data)) co_return "the acceptor's write failed";
    }
    (void)stream->send->finish();
    (void)co_await stream->send->stopped();
    co_return "";
}

// Needs a thread of its own, because enter() moves the thread into LAN B for good. Setting `ready`
// releases the dialler; `dialler_done` tells when serving may stop.
AcceptorReport run_acceptor(NatLab& lab, const RelayInfo& relay, const PeerPlan& plan,
                            std::promise<void>& ready, std::shared_future<void> dialler_done) {
    AcceptorReport report;
    if (!lab.enter(Place::LanB)) {
        report.failure = "could not enter LAN B";
        return report;
    }
    // Declared before the harness and the endpoint, so it is destroyed after them and the handle
    // given to the endpoint stays valid for as long as the endpoint may use it.
    std::unique_ptr<rt::Runtime> mapper_runtime;
    std::optional<rt::RuntimeHandle> mapping;
    if (plan.port_mapping_b) {
        auto started = rt::Runtime::start("nat-portmap");
        if (!started) {
            report.failure = "no runtime for the port mapper";
            return report;
        }
        mapper_runtime = std::move(*started);
        mapping = mapper_runtime->handle();
    }
    auto harness = p2p::testing::make_real_harness();
    auto endpoint = bind_peer(*harness, relay, kAcceptorKey, mapping, kPublicB, report.failure);
    if (!endpoint) return report;
    report.addresses = endpoint->current_addresses().direct;
    // Read after bind_peer has seen the mapped address and before the dialler is released, so the
    // rules show the mapping as it stood before the connection. The test looks up the direct
    // path's port in them.
    if (plan.port_mapping_b) report.mapping_rules = lab.run_in(Place::RouterB, "nft list chain inet nat prerouting_miniupnpd");
    ready.set_value();
    auto& io = harness->io();
    try {
        auto incoming = run(io, endpoint->accept_next(), 15s);
        if (!incoming) throw std::runtime_error("no attempt arrived");
        auto remote = incoming->remote();
        // An attempt that arrives any other way leaves attempt_via_relay false, which the shared
        // checks report.
        if (auto* via = std::get_if<RelayRemote>(&remote))
            report.attempt_via_relay = via->relay_url == relay.url &&
                                       via->claimed_id == p2p::testing::key_from(kDiallerKey).public_key();
        auto accepting = incoming->accept({});
        if (!accepting) throw std::runtime_error("the attempt could not be accepted");
        // The Connecting is passed by value so that the coroutine's frame owns it while the
        // handshake is awaited. The lambda captures nothing, so the coroutine does not depend on
        // the lambda object.
        auto established = [](std::unique_ptr<Connecting> c) -> Task<ConnResult<std::shared_ptr<Connection>>> {
            co_return co_await c->established();
        };
        auto connection = run(io, established(std::move(*accepting)), 10s);
        if (!connection) throw std::runtime_error("the acceptor's handshake failed");
        // Runs beside the stream echo, because the dialler sends its first datagram while the
        // stream is still open.
        asio::co_spawn(io, echo_datagrams(*connection), asio::detached);
        report.failure = run(io, echo_stream(*connection), 30s);
        report.paths_at_end = (*connection)->paths();
        // Serve datagrams until the dialler is done with the connection.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // Polled with a zero wait, since blocking on the future would stop this thread's
        // io_context, and the dialler's datagram after the stream would get no echo.
        while (dialler_done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            p2p::testing::step(io, nullptr);
        (*connection)->close(0);
    } catch (const std::exception& e) {
        report.failure = std::string("the acceptor: ") + e.what();
    }
    run(io, endpoint->close());
    return report;
}

// Writes chunks on `stream` until the connection moved and kChunksAfterMove more went out (or, when no
// move is expected, kChunksWithoutMove), a chunk every few milliseconds, then finishes.
Task<void> write_across_the_move(SendStream& stream, DiallerReport& report, bool expect_direct) {
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0;; ++i) {
        // After a move the count of later chunks decides, even if none was expected. Without one,
        // a run that expects none stops at chunk 120, after at least 600 ms of sleeps, and a run
        // that expects one keeps writing.
        if (report.moved ? report.chunks_after_move >= kChunksAfterMove : !expect_direct && i >= kChunksWithoutMove)
            break;
        // At 5 ms or more per chunk this takes over 10 s, longer than the default move_wait of 8
        // s, so the dialler's own limit is reached first.
        if (i > 2000) break;  // the move never came; the dialler reports it
        auto chunk = chunk_at(i);
        if (!co_await stream.write_all(chunk)) {
            report.failure = "a stream write failed";
            break;
        }
        report.sent_bytes += chunk.size();
        // `moved` is set by dialler_script on the same io_context, which one thread runs, so plain
        // fields are enough. A chunk is counted by the state after its write completed.
        if (report.moved) ++report.chunks_after_move; else ++report.chunks_before_move;
        co_await rt::sleep_for(5ms);
        (void)executor;
    }
    (void)stream.finish();
}

Task<void> read_echo(RecvStream& stream, DiallerReport& report, bool& ended) {
    std::size_t offset = 0;
    bool intact = true;
    for (;;) {
        auto chunk = co_await stream.read(1 << 16);
        if (!chunk) {
            // Keeps an earlier failure, such as a failed write, which is closer to the cause than
            // the read error that may follow it.
            if (report.failure.empty())
                report.failure = "the echo's read failed: " + describe(chunk.error());
            break;
        }
        if (chunk->empty()) break;
        // The first wrong byte clears `intact` for good, and echoed_bytes stays at the end of the
        // last read that was right throughout. If the first read of 8192 bytes matches and the
        // second does not, it stays 8192 and differs from sent_bytes.
        for (auto byte : *chunk) intact = intact && byte == pattern(offset++);
        if (intact) report.echoed_bytes = offset;
    }
    ended = true;
}

Task<void> count_path_changes(std::shared_ptr<Connection> connection, DiallerReport& report) {
    while (!connection->error()) {
        co_await connection->path_changed();
        ++report.path_changes;
    }
}

Task<void> dialler_script(std::shared_ptr<Endpoint> endpoint, const RelayInfo& relay, const PeerPlan& plan,
                          DiallerReport& report) {
    // The address list is left empty, so the relay URL is all the dialler is given to start from;
    // a direct path has to be found after that.
    auto dial = endpoint->connect(PeerAddr{p2p::testing::key_from(kAcceptorKey).public_key(), relay.url, {}},
                                  p2p::testing::kAlpn, {});
    if (!dial) {
        report.failure = "the dial was refused";
        co_return;
    }
    auto established = co_await (*dial)->established();
    if (!established) {
        report.failure = "the dialler's handshake failed";
        co_return;
    }
    auto connection = *established;
    const auto start = rt::clock_for(co_await asio::this_coro::executor)->now();
    // Taken right after the handshake, before the coroutine waits for anything else, because the
    // path may change later.
    report.started_on_relay = selected_kind(connection->paths(), PathKind::Relay);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, count_path_changes(connection, report), asio::detached);
    // The stream opens on the relay path and stays open across the move.
    auto stream = co_await connection->open_bi();
    if (!stream) {
        report.failure = "no stream could be opened";
        co_return;
    }
    bool ended = false;
    asio::co_spawn(executor, write_across_the_move(*stream->send, report, plan.expect_direct), asio::detached);
    asio::co_spawn(executor, read_echo(*stream->recv, report, ended), asio::detached);
    // The path is checked after the round trip, so the result is true only if the relay path is
    // still selected then. The loop below starts afterwards, and chunks written until then count
    // as before the move.
    report.datagram_before = co_await datagram_round_trip(*connection, "over the relay") &&
                             selected_kind(connection->paths(), PathKind::Relay);
    while (!ended) {
        co_await rt::sleep_for(10ms);
        const auto now = rt::clock_for(executor)->now();
        // Latched: once a direct path has been seen, a later change does not clear `moved`. The
        // loop looks about every 10 ms, so move_time is no finer than that.
        if (!report.moved && selected_kind(connection->paths(), PathKind::Direct)) {
            report.moved = true;
            report.move_time = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        }
        // Applies only when a move is expected. Otherwise the loop runs until read_echo sets
        // `ended`, after the writer's fixed number of chunks has come back.
        if (!report.moved && plan.expect_direct && now - start > plan.move_wait) break;
    }
    // Read before either close below, so that the report shows the paths of a connection still in
    // use, also when the move failed to come.
    report.final_paths = connection->paths();
    if (!ended) {
        report.failure = "the connection did not move to a direct path within " +
                         std::to_string(plan.move_wait.count()) + " ms";
        connection->close(0);
        co_return;
    }
    report.datagram_after = co_await datagram_round_trip(*connection, "after the stream");
    connection->close(0);
}

DiallerReport run_dialler(NatLab& lab, const RelayInfo& relay, const PeerPlan& plan,
                          std::shared_future<void> acceptor_ready) {
    DiallerReport report;
    if (!lab.enter(Place::LanA)) {
        report.failure = "could not enter LAN A";
        return report;
    }
    auto harness = p2p::testing::make_real_harness();
    auto endpoint = bind_peer(*harness, relay, kDiallerKey, std::nullopt, kPublicA, report.failure);
    if (!endpoint) return report;
    bool acceptor_up = false;
    // A future that holds an exception is ready too, so get() tells the cases apart: it throws if
    // the acceptor failed before it was ready, and the dialler gives up without waiting out the 20
    // s.
    if (acceptor_ready.wait_for(20s) == std::future_status::ready) {
        try {
            acceptor_ready.get();
            acceptor_up = true;
        } catch (const std::exception&) {
        }
    }
    if (!acceptor_up) {
        report.failure = "the acceptor never got ready";
    } else {
        try {
            run(harness->io(), dialler_script(endpoint, relay, plan, report), 40s);
        } catch (const std::exception& e) {
            report.failure = std::string("the dialler: ") + e.what();
        }
    }
    // Reached after a failed or thrown script as well, so the endpoint is closed while its
    // io_context can still be run.
    run(harness->io(), endpoint->close());
    p2p::testing::settle(harness->io(), 100ms);
    return report;
}

}  // namespace

// The threads capture this function's locals by reference. That holds because each future comes
// from std::async with its own thread, and its destructor waits for that thread to end.
WorldReport run_world(NatLab& lab, const PeerPlan& plan) {
    WorldReport report;
    auto certificates = p2p::testing::make_certificates();
    if (!certificates) {
        report.failure = "certtool could not make the test certificates";
        return report;
    }
    std::promise<RelayInfo> relay_started;
    std::atomic<bool> stop_relay{false};
    // The relay in PUBLIC: TLS on TCP and STUN on UDP at the relay's address.
    auto relay = std::async(std::launch::async, [&]() -> std::string {
        if (!lab.enter(Place::Public)) {
            // Passing the failure on through the promise wakes run_world at once with the reason,
            // instead of after its 10 s limit.
            relay_started.set_exception(std::make_exception_ptr(std::runtime_error("could not enter PUBLIC")));
            return "could not enter PUBLIC";
        }
        asio::io_context io;
        RelayServerOptions options;
        // Port 0 lets the system pick a free port, here and for STUN; the real ones are read back
        // from the server once it has started.
        options.listen = asio::ip::tcp::endpoint(asio::ip::make_address(kRelayAddress), 0);
        options.stun = asio::ip::udp::endpoint(asio::ip::make_address(kRelayAddress), 0);
        options.host_name = p2p::testing::kRelayHost;
        options.certificate_chain = certificates->chain;
        options.private_key = certificates->key;
        auto server = RelayServer::start(io.get_executor(), options);
        if (!server) {
            const std::string why = std::string("the relay did not start: ") + relay_server_error_text(server.error());
            relay_started.set_exception(std::make_exception_ptr(std::runtime_error(why)));
            return why;
        }
        relay_started.set_value(RelayInfo{
            "https://" + std::string(p2p::testing::kRelayHost) + ":" + std::to_string((*server)->local_endpoint().port()),
            *(*server)->stun_endpoint(), certificates->ca});
        while (!stop_relay) io.run_for(20ms);
        // Read before the server closes. Both counters go into `report` from this thread without a
        // lock, since run_world reads nothing of them before relay.get() returns.
        auto stats = (*server)->stats();
        report.relay_forwarded = stats.forwarding.forwarded_packets;
        report.stun_answers = stats.stun_answers;
        (*server)->close();
        // A context that ran out of work counts as stopped, and run_for() would return at once.
        // The restart lets the handlers left by the close run.
        io.restart();
        io.run_for(100ms);
        return "";
    });
    // However this function ends, the relay's thread ends with it.
    struct StopRelay {
        // Must be declared after `relay`: locals are destroyed in reverse order, so the flag is
        // set before the future's destructor waits for the thread. The other way round, an early
        // return would wait forever.
        std::atomic<bool>& flag;
        ~StopRelay() { flag = true; }
    } stop_relay_on_exit{stop_relay};
    auto relay_info_future = relay_started.get_future();
    if (relay_info_future.wait_for(10s) != std::future_status::ready) {
        stop_relay = true;
        report.failure = "the relay did not start in time";
        return report;
    }
    RelayInfo info;
    try {
        info = relay_info_future.get();
    } catch (const std::exception& e) {
        report.failure = e.what();
        return report;
    }
    // Declared before the two peers' futures, so the promises outlive the threads that use them,
    // even if this function leaves early.
    std::promise<void> acceptor_ready, dialler_done;
    std::shared_future<void> ready = acceptor_ready.get_future().share(), done = dialler_done.get_future().share();
    auto acceptor = std::async(std::launch::async, [&] {
        AcceptorReport r;
        try {
            r = run_acceptor(lab, info, plan, acceptor_ready, done);
        } catch (const std::exception& e) {
            r.failure = std::string("the acceptor threw: ") + e.what();
        }
        // An acceptor that failed before it was ready lets the dialler give up at once.
        try {
            // In a good run the promise is already set, so this throws future_error, which is
            // swallowed. It takes effect only when run_acceptor ended before it was ready.
            acceptor_ready.set_exception(std::make_exception_ptr(std::runtime_error("the acceptor failed")));
        } catch (const std::future_error&) {
        }
        return r;
    });
    auto dialler = std::async(std::launch::async, [&] {
        DiallerReport r;
        try {
            r = run_dialler(lab, info, plan, ready);
        } catch (const std::exception& e) {
            r.failure = std::string("the dialler threw: ") + e.what();
        }
        // Outside the try block, so that a dialler that failed or threw also releases the
        // acceptor, which would otherwise serve on until its 15 s limit.
        dialler_done.set_value();
        return r;
    });
    report.dialler = dialler.get();
    report.acceptor = acceptor.get();
    // Only after both peers have returned, because a connection without a direct path needs the
    // relay to its end, and the counters should cover the whole run.
    stop_relay = true;
    if (auto relay_failure = relay.get(); !relay_failure.empty()) report.failure = relay_failure;
    return report;
}

}  // namespace qm::p2p::nat::testing
