/*
 * Sets up a connected client and server on loopback for the benchmarks. The constructor optionally
 * pins the two threads, connect() binds both endpoints and then accepts and dials at the same
 * time, and the destructor takes it all down. Work on an endpoint or connection is handed to its
 * side's PeerThread as a coroutine, and the calling thread blocks on the result.
 */
#include "loopback_pair.hpp"

#include <asio/this_coro.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qm::p2p::bench {

SecretKey bench_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return SecretKey::from_seed(seed);
}

// Gives null when the address is refused or the bind fails. The config is taken by value so that
// it lives in the coroutine's frame.
Task<std::shared_ptr<Endpoint>> bind_loopback_endpoint(std::uint8_t key, TransportConfig config) {
    EndpointBuilder builder;
    builder.secret_key(bench_key(key)).protocols({kBenchAlpn}).transport_config(std::move(config));
    if (!builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0))) co_return nullptr;
    auto bound = builder.bind(co_await asio::this_coro::executor);
    co_return bound ? *bound : nullptr;
}

LoopbackPair::LoopbackPair() {
    int client_cpu = -1, server_cpu = -1;
    // Both numbers must parse: "3,5" pins the client to 3 and the server to 5, while "3" alone
    // pins neither.
    if (const char* cpus = std::getenv("QM_BENCH_CPUS");
        cpus && std::sscanf(cpus, "%d,%d", &client_cpu, &server_cpu) == 2) {
        client_thread_.pin(client_cpu);
        server_thread_.pin(server_cpu);
    }
}

std::optional<std::string> LoopbackPair::connect(const TransportConfig& config) {
    server_endpoint_ = server_thread_.run(bind_loopback_endpoint(1, config));
    client_endpoint_ = client_thread_.run(bind_loopback_endpoint(2, config));
    if (!server_endpoint_ || !client_endpoint_) return "cannot bind on 127.0.0.1";
    PeerAddr peer{server_endpoint_->id(), std::nullopt, server_endpoint_->local_addresses()};

    // The object, config and peer are passed as parameters, not captured: the closure is a
    // temporary that dies at the end of this statement, while the coroutine runs on.
    auto accepted = server_thread_.start([](LoopbackPair& self, TransportConfig cfg) -> Task<std::string> {
        auto incoming = co_await self.server_endpoint_->accept_next();
        if (!incoming) co_return "the server endpoint closed";
        auto connecting = incoming->accept(cfg);
        if (!connecting) co_return error_text(connecting.error());
        auto conn = co_await (*connecting)->established();
        if (!conn) co_return "server: " + describe(conn.error());
        self.server_ = *conn;
        co_return "";
    }(*this, config));
    auto dialled =
        client_thread_.start([](LoopbackPair& self, PeerAddr to, TransportConfig cfg) -> Task<std::string> {
            auto connecting = self.client_endpoint_->connect(to, kBenchAlpn, cfg);
            if (!connecting) co_return error_text(connecting.error());
            auto conn = co_await (*connecting)->established();
            if (!conn) co_return "client: " + describe(conn.error());
            self.client_ = *conn;
            co_return "";
        }(*this, peer, config));
    // Both results are collected before either is judged, because the coroutines write into this
    // object.
    auto client_error = dialled.get();
    auto server_error = accepted.get();
    if (!client_error.empty()) return client_error;
    if (!server_error.empty()) return server_error;
    return std::nullopt;
}

LoopbackPair::~LoopbackPair() {
    // Each side's objects go away on its own thread, before the threads stop.
    auto teardown = [](std::shared_ptr<Connection>& conn, std::shared_ptr<Endpoint>& endpoint) -> Task<void> {
        conn.reset();
        if (endpoint) co_await endpoint->close();
        endpoint.reset();
    };
    // run() blocks, so the references to the members stay valid throughout.
    client_thread_.run(teardown(client_, client_endpoint_));
    server_thread_.run(teardown(server_, server_endpoint_));
}

}  // namespace qm::p2p::bench
