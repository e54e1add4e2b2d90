// The relay program under load, measured from outside it: its resident memory per idle logged-in client,
// the delay it adds to packets while it forwards for eight pairs at 20 Mbit/s each, and a QUIC stream's
// goodput through it beside the direct path. The program runs as a
// process of its own (this build's quillmere-relay) with certificates made by certtool for the run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "p2p/endpoint_builder.hpp"
#include "p2p/relay_connection.hpp"
#include "proto/signer.hpp"
#include "rt/timer.hpp"
#include "support/test_dirs.hpp"

// Both spawn calls below hand this on, so certtool and the relay run with the benchmark's own
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using qm::p2p::RelayConnection;
using qm::p2p::RelayDialOptions;

constexpr const char* kHost = "relay.test";

// Runs a program found through PATH, waits for it and returns its exit code. A failed spawn and a
// death by signal both give -1, so a caller needs only to test for 0.
int run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn. It
    // is taken by value because argv needs writable char pointers.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary folder with a CA and a server certificate for kHost.
struct Certificates {
    std::filesystem::path dir;
    bool made{false};
    Certificates() {
        char name[] = "/tmp/qm-relay-bench.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, hence the char array. On failure dir stays empty,
        // and the destructor then removes nothing.
        if (!::mkdtemp(name)) return;
        dir = name;
        auto s = [&](const char* f) { return (dir / f).string(); };
        // Each temporary stream is flushed and closed at the end of its statement, so certtool
        // finds complete templates.
        std::ofstream(dir / "ca.tmpl") << "cn = \"bench CA\"\nca\ncert_signing_key\nexpiration_days = 2\n";
        std::ofstream(dir / "server.tmpl") << "cn = \"relay.test\"\ndns_name = \"relay.test\"\ntls_www_server\n"
                                              "signing_key\nencryption_key\nexpiration_days = 2\n";
        // Each step reads files that earlier ones wrote: the CA key signs the CA's own
        // certificate, then both sign the one for the server key. The chain stops at the first
        // failure, so made is true only when all four runs returned 0.
        made = run_quietly({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", s("ca.key")}) == 0 &&
               run_quietly({"certtool", "--generate-self-signed", "--load-privkey", s("ca.key"), "--template",
                            s("ca.tmpl"), "--outfile", s("ca.pem")}) == 0 &&
               run_quietly({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", s("server.key")}) == 0 &&
               run_quietly({"certtool", "--generate-certificate", "--load-privkey", s("server.key"),
                            "--load-ca-certificate", s("ca.pem"), "--load-ca-privkey", s("ca.key"), "--template",
                            s("server.tmpl"), "--outfile", s("server.pem")}) == 0;
    }
    ~Certificates() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, where the other overload
        // would throw out of a destructor.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// The relay program, stopped with SIGTERM when this goes.
class RelayProcess {
public:
    // Starts the relay and waits for its first line of log. Failure shows as an empty port(),
    // which callers must test before they use the relay. Listening on port 0 lets the kernel
    // choose a free port, so the real number has to be read from that line.
    explicit RelayProcess(const Certificates& certs, std::vector<std::string> extra = {}) {
        int fds[2];
        // With O_CLOEXEC the child keeps neither original end of the pipe across exec. Its copy on
        // descriptor 2, made by the dup2 action below, has no such flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {qm::testing::in_binary_dir(QM_RELAY_PROGRAM), "--host", kHost, "--cert", (certs.dir / "server.pem").string(),
                                         "--key", (certs.dir / "server.key").string(), "--listen", "127.0.0.1:0",
                                         "--no-stun"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // The pid is not to be relied on after a failed spawn. Setting -1 makes the destructor
            // skip both the signal and the wait.
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        err_ = fds[0];
        // "serving NAME on ADDR:PORT" within 10 s.
        std::string log;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // A read may bring only part of a line, so pieces are gathered until a newline comes. The
        // 100 ms poll lets the deadline be checked while the relay is silent, and a read of 0
        // means that the relay closed its stderr, for example by exiting.
        while (std::chrono::steady_clock::now() < deadline && log.find('\n') == std::string::npos) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[512];
            auto n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            log.append(buffer, static_cast<std::size_t>(n));
        }
        auto at = log.find(" on 127.0.0.1:");
        if (at != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + 14)));
    }
    ~RelayProcess() {
        // The test matters because kill with -1 would signal every process this user may signal.
        // The wait reaps the child and holds the destructor until the relay has ended.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The read end stays open for as long as the relay runs; with no reader left, a later
        // write to its stderr would raise SIGPIPE or fail.
        if (err_ >= 0) ::close(err_);
    }
    std::optional<std::uint16_t> port() const { return port_; }
    // VmRSS of the relay process in KiB.
    std::optional<long> resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        // stol skips the blanks after the label and stops at the unit, so "VmRSS:    5120 kB"
        // gives 5120. The result is empty when the status file can't be opened or has no such
        // line.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return std::nullopt;
    }

private:
    pid_t pid_{-1};
    int err_{-1};
    std::optional<std::uint16_t> port_;
};

// The number becomes the start of the seed, so equal numbers give equal keys and different numbers
// give different seeds. The delay benchmark relies on this to work out its receivers' public keys
// again.
std::shared_ptr<const qm::proto::Signer> signer_for(std::size_t n) {
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), &n, sizeof n);
    seed[31] = 0x5A;
    return std::make_shared<qm::proto::Ed25519Signer>(seed);
}

// Drives io on the calling thread until the task is done, then returns its result or rethrows its
// exception. Other coroutines on the same io advance meanwhile, which transfer() needs for the two
// ends of a connection. There is no time limit.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
        // A context that ran out of work is stopped, and later runs would return at once without
        // this restart. The same pair of calls recurs wherever io is driven by hand.
        io.restart();
        io.run_for(5ms);
    }
    return future.get();
}

RelayDialOptions dial_options(const Certificates& certs, std::uint16_t port) {
    RelayDialOptions options;
    // The certificate is issued for this name, while the relay listens on loopback only, so name
    // and address are given separately.
    options.host = kHost;
    options.port = port;
    options.addresses = {asio::ip::make_address("127.0.0.1")};
    options.ca_file = certs.dir / "ca.pem";
    return options;
}

// Args: idle clients. Memory is the relay's resident size after they logged in, less before, per client.
void BM_RelayIdleClients(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    Certificates certs;
    if (!certs.made) return state.SkipWithError("certtool could not make the certificates");
    // Declared after certs, so it is destroyed first: the relay has ended before its certificate
    // folder is removed.
    RelayProcess relay(certs);
    if (!relay.port()) return state.SkipWithError("the relay program did not start");
    asio::io_context io;
    double per_client_kib = 0;
    for (auto _ : state) {
        // Read once the relay is serving, so that its own start-up memory stays out of the
        // difference.
        auto before = relay.resident_kib();
        // Holds every client open until the second reading; a connection dropped earlier would not
        // be counted as an idle one.
        std::vector<std::unique_ptr<RelayConnection>> connections;
        for (std::size_t i = 0; i < clients; ++i) {
            auto c = run_on(io, RelayConnection::connect(dial_options(certs, *relay.port()), signer_for(i)));
            if (!c) return state.SkipWithError("a client could not log in");
            connections.push_back(std::move(*c));
        }
        io.restart();
        io.run_for(200ms);  // let the relay settle its buffers
        auto after = relay.resident_kib();
        // For example, a growth of 10,000 KiB over 200 clients gives 50 KiB each. The value is
        // overwritten on each iteration and not summed.
        if (before && after) per_client_kib = static_cast<double>(*after - *before) / static_cast<double>(clients);
        connections.clear();
        io.restart();
        io.run_for(100ms);
    }
    state.counters["relay_rss_kib_per_client"] = per_client_kib;
}
// One iteration only: a second would take its first reading from a relay that had already served
// 200 clients and might still hold memory from them.
BENCHMARK(BM_RelayIdleClients)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight pairs at 20 Mbit/s each (1,200-byte packets, 2,083 a second a pair) for `seconds`: the delay from a
// packet handed to the sending client to its arrival at the receiving one, median and 99th percentile, with
// both clients in this process.
void BM_RelayForwardingDelay(benchmark::State& state) {
    constexpr std::size_t kPairs = 8, kPacket = 1200;
    const auto duration = std::chrono::milliseconds(state.range(0));
    Certificates certs;
    if (!certs.made) return state.SkipWithError("certtool could not make the certificates");
    RelayProcess relay(certs);
    if (!relay.port()) return state.SkipWithError("the relay program did not start");
    asio::io_context io;
    std::vector<std::unique_ptr<RelayConnection>> senders, receivers;
    for (std::size_t i = 0; i < kPairs; ++i) {
        // Senders use the numbers from 1000 and receivers those from 2000, so that no two of the
        // 16 clients share a key.
        auto s = run_on(io, RelayConnection::connect(dial_options(certs, *relay.port()), signer_for(1000 + i)));
        auto r = run_on(io, RelayConnection::connect(dial_options(certs, *relay.port()), signer_for(2000 + i)));
        if (!s || !r) return state.SkipWithError("a client could not log in");
        senders.push_back(std::move(*s));
        receivers.push_back(std::move(*r));
    }
    std::vector<qm::proto::PeerId> receiver_keys;
    for (std::size_t i = 0; i < kPairs; ++i) receiver_keys.push_back(signer_for(2000 + i)->public_key());
    std::vector<double> delays_us;
    // The receive loops hold their connection by address: every loop has ended before a connection goes.
    auto running_loops = std::make_shared<std::size_t>(0);
    // An alias for the shared count, which the loops also own through their shared_ptr. It is
    // changed only on the thread that runs io, so it needs no atomic.
    std::size_t& receiving = *running_loops;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // 1,200 bytes are 9,600 bits, which at 20 Mbit/s take 480,000 ns. Multiplying before
        // dividing keeps the integer result exact.
        const auto interval = std::chrono::nanoseconds(1'000'000'000LL * kPacket * 8 / 20'000'000);
        std::vector<std::uint8_t> packet(kPacket);
        auto next = start;
        std::size_t sent = 0;
        std::vector<std::shared_ptr<std::vector<double>>> sinks;
        for (std::size_t i = 0; i < kPairs; ++i) {
            auto sink = std::make_shared<std::vector<double>>();
            sinks.push_back(sink);
            // Counted here and not inside the coroutine, which first runs when io does; the wait
            // at the end must not see zero while a loop has yet to start.
            ++receiving;
            // The lambda captures nothing and takes parameters instead: they are kept in the
            // coroutine's frame, while the closure itself is gone after this statement.
            asio::co_spawn(io,
                           [](RelayConnection* r, std::shared_ptr<std::vector<double>> out,
                              std::shared_ptr<std::size_t> running) -> asio::awaitable<void> {
                               // Lowers the count from a destructor, so that it happens however
                               // the coroutine ends, by return or by exception.
                               struct Ended {
                                   std::shared_ptr<std::size_t> running;
                                   ~Ended() { --*running; }
                               } ended{std::move(running)};
                               for (;;) {
                                   auto got = co_await r->receive();
                                   // Ends the loop on a failed receive, which is how closing the
                                   // connection stops it, and on a packet too short to hold the
                                   // 8-byte stamp read next.
                                   if (!got || got->packet.size() < 8) co_return;
                                   std::int64_t sent_ns = 0;
                                   std::memcpy(&sent_ns, got->packet.data(), sizeof sent_ns);
                                   auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                                   // Sender and receiver read the same steady clock in one
                                   // process, so the stamps can be subtracted directly. A
                                   // difference of 350,000 ns is stored as 350.0 microseconds.
                                   out->push_back(static_cast<double>(now - sent_ns) / 1000.0);
                               }
                           }(receivers[i].get(), sink, running_loops),
                           asio::detached);
        }
        while (std::chrono::steady_clock::now() - start < duration) {
            auto now = std::chrono::steady_clock::now();
            // Sends every round that has fallen due. The schedule advances by the interval and not
            // from the current time, so a late turn catches up and the rate holds: 1 ms after the
            // start, the rounds for 0, 480 and 960 microseconds go out and next stands at 1,440.
            while (next <= now) {
                // Taken at the moment of sending, so time lost behind the schedule is not counted
                // as delay. The eight pairs share one stamp, so a later pair's figure includes the
                // send calls before it.
                auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
                std::memcpy(packet.data(), &stamp, sizeof stamp);
                for (std::size_t i = 0; i < kPairs; ++i) senders[i]->send(receiver_keys[i], packet);
                ++sent;
                next += interval;
            }
            io.restart();
            // Shorter than the 480 microsecond interval, so that receiving does not hold up the
            // next round for long.
            io.run_for(200us);
        }
        io.restart();
        // Gives packets still under way time to arrive. Those that come later are missing from the
        // delays, which are copied next.
        io.run_for(300ms);
        for (auto& sink : sinks) delays_us.insert(delays_us.end(), sink->begin(), sink->end());
        // sent counts rounds, each of one packet per pair. Set beside packets_received, this shows
        // how many were lost or late.
        state.counters["packets_sent"] = static_cast<double>(sent * kPairs);
    }
    // Closing must come before the wait, since it is what ends the pending receives, and the wait
    // before clear(), since the loops use plain pointers to the connections.
    for (auto& r : receivers) r->close();
    while (receiving > 0) {
        io.restart();
        io.run_for(5ms);
    }
    receivers.clear();
    senders.clear();
    io.restart();
    io.run_for(100ms);
    std::sort(delays_us.begin(), delays_us.end());
    auto at = [&](double q) {
        // Takes the element at the rounded-down position in the sorted list: of 1,000 delays, the
        // median is at index 499 and the 99th percentile at 989. The test for empty also keeps
        // size() - 1 from wrapping round.
        return delays_us.empty() ? 0.0 : delays_us[static_cast<std::size_t>(q * static_cast<double>(delays_us.size() - 1))];
    };
    state.counters["packets_received"] = static_cast<double>(delays_us.size());
    state.counters["delay_p50_us"] = at(0.5);
    state.counters["delay_p99_us"] = at(0.99);
}
BENCHMARK(BM_RelayForwardingDelay)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every host is the loopback address.
class LoopbackResolver final : public qm::p2p::Resolver {
public:
    // The name is ignored. The .test domain is reserved for testing, so ordinary DNS would not
    // find the relay's host.
    qm::p2p::Task<qm::p2p::P2pResult<std::vector<asio::ip::address>>> resolve(std::string) override {
        co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    }
};

// Binds an endpoint to a free port of the given address, or returns null on failure. Each key byte
// makes a different identity, so endpoints that meet need different ones. Relay settings are
// applied only when a URL is given.
std::shared_ptr<qm::p2p::Endpoint> bind_endpoint(asio::io_context& io, std::uint8_t key, const char* address,
                                                 std::optional<std::string> relay_url, const Certificates& certs) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(key);
    qm::p2p::EndpointBuilder builder;
    // This protocol name must match the one that transfer() dials with.
    builder.secret_key(qm::p2p::SecretKey::from_seed(seed)).protocols({qm::p2p::Bytes{'b'}});
    builder.options().bind_addresses = {qm::p2p::SocketAddr(asio::ip::make_address(address), 0)};
    if (relay_url) {
        qm::p2p::RelayMap map;
        map.add(*relay_url);
        builder.relays(map).resolver(std::make_shared<LoopbackResolver>());
        builder.options().relay_ca_file = certs.dir / "ca.pem";
    }
    auto bound = builder.bind(io.get_executor());
    return bound ? *bound : nullptr;
}

// Sends `bytes` on one stream from `from` to `to` and returns the seconds from the first write to the last
// byte read; nullopt when the connection or the stream failed.
std::optional<double> transfer(asio::io_context& io, qm::p2p::Endpoint& from, qm::p2p::Endpoint& to,
                               qm::p2p::PeerAddr address, std::size_t bytes) {
    using qm::p2p::Bytes;
    auto dial = from.connect(address, Bytes{'b'}, {});
    if (!dial) return std::nullopt;
    // This coroutine may capture by reference because run_on finishes it within the same
    // statement, while the closure still lives. The reader further down outlasts its statement and
    // so takes its connection as a parameter.
    auto accepted = run_on(io, [&]() -> asio::awaitable<std::shared_ptr<qm::p2p::Connection>> {
        auto incoming = co_await to.accept_next();
        if (!incoming) co_return nullptr;
        auto connecting = incoming->accept({});
        if (!connecting) co_return nullptr;
        auto connection = co_await (*connecting)->established();
        co_return connection ? *connection : nullptr;
    }());
    auto client = run_on(io, (*dial)->established());
    if (!accepted || !client) return std::nullopt;
    // Started before the writer so that data is consumed as it arrives; QUIC flow control would
    // otherwise hold the writer once the receive window was full.
    auto reader = asio::co_spawn(
        io,
        [](std::shared_ptr<qm::p2p::Connection> c) -> asio::awaitable<std::chrono::steady_clock::time_point> {
            auto stream = co_await c->accept_uni();
            if (stream)
                for (;;) {
                    auto chunk = co_await (*stream)->read(1 << 20);
                    if (!chunk || chunk->empty()) break;
                }
            co_return std::chrono::steady_clock::now();
        }(accepted),
        asio::use_future);
    // Both sides are established by now, so the handshake is not part of the measured time.
    // Opening the stream is.
    auto start = std::chrono::steady_clock::now();
    bool written = run_on(io, [](std::shared_ptr<qm::p2p::Connection> c, std::size_t n) -> asio::awaitable<bool> {
        auto stream = co_await c->open_uni();
        if (!stream) co_return false;
        Bytes block(1 << 16, 0x5a);
        // Only whole blocks of 64 KiB are sent, so a size that is not a multiple of that is
        // rounded up. The registered 64 MiB is exactly 1,024 blocks.
        for (std::size_t sent = 0; sent < n; sent += block.size())
            if (!co_await (*stream)->write_all(block)) co_return false;
        // Marks the end of the stream, which the reader needs in order to leave its loop.
        co_return (*stream)->finish().has_value();
    }(*client, bytes));
    // The writer can be done while data is still on its way, so io is driven on until the reader
    // has its end time.
    while (reader.wait_for(0s) != std::future_status::ready) {
        io.restart();
        io.run_for(5ms);
    }
    if (!written) return std::nullopt;
    return std::chrono::duration<double>(reader.get() - start).count();
}

// Goodput of one stream through the relay program beside the same transfer on the direct path, in one run.
// The relayed pair has no family in common (IPv4 and IPv6 loopback), so that no direct path can form; the
// relay's per-client rate limit is raised out of the way.
void BM_RelayGoodputBesideDirect(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
    Certificates certs;
    if (!certs.made) return state.SkipWithError("certtool could not make the certificates");
    RelayProcess relay(certs, {"--rate", "100000000000", "--queue", "8388608"});
    if (!relay.port()) return state.SkipWithError("the relay program did not start");
    const std::string url = "https://relay.test:" + std::to_string(*relay.port());
    asio::io_context io;
    auto direct_a = bind_endpoint(io, 1, "127.0.0.1", std::nullopt, certs);
    auto direct_b = bind_endpoint(io, 2, "127.0.0.1", std::nullopt, certs);
    auto relayed_a = bind_endpoint(io, 3, "127.0.0.1", url, certs);
    auto relayed_b = bind_endpoint(io, 4, "::1", url, certs);
    if (!direct_a || !direct_b || !relayed_a || !relayed_b) return state.SkipWithError("an endpoint did not bind");
    // Waits until both endpoints report a relay URL, for 100 turns of up to 20 ms, so about 2 s at
    // most.
    for (int i = 0; i < 100 && !(relayed_a->current_addresses().relay_url && relayed_b->current_addresses().relay_url);
         ++i) {
        io.restart();
        io.run_for(20ms);
    }
    if (!relayed_b->current_addresses().relay_url) return state.SkipWithError("the endpoints did not log in");
    double direct_s = 0, relayed_s = 0;
    for (auto _ : state) {
        // The direct pair is dialled by socket addresses with no relay, the relayed pair by relay
        // URL with no addresses, so each dial starts with one kind of route only.
        auto d = transfer(io, *direct_a, *direct_b, {direct_b->id(), std::nullopt, direct_b->local_addresses()}, bytes);
        auto r = transfer(io, *relayed_a, *relayed_b, {relayed_b->id(), url, {}}, bytes);
        if (!d || !r) return state.SkipWithError("a transfer failed");
        direct_s += *d;
        relayed_s += *r;
    }
    // For example, 64 MiB in 0.5 s over one iteration gives 128 MiB/s.
    auto mib = [&](double seconds) { return static_cast<double>(bytes) * state.iterations() / seconds / (1 << 20); };
    state.counters["direct_MiB_per_s"] = mib(direct_s);
    state.counters["relayed_MiB_per_s"] = mib(relayed_s);
    // Both transfers carry the same bytes, so the times divided this way round give the goodput
    // ratio: 0.5 s direct and 2 s relayed give 0.25.
    state.counters["relayed_over_direct"] = direct_s / relayed_s;
    for (auto* e : {direct_a.get(), direct_b.get(), relayed_a.get(), relayed_b.get()}) run_on(io, e->close());
}
BENCHMARK(BM_RelayGoodputBesideDirect)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
