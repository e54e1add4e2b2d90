#pragma once
// Shared pieces of the p2p suites: running coroutines to completion on a test io_context, and a harness
// that makes endpoints of one implementation (real sockets on loopback, or the in-memory fake).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/endpoint_builder.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p::testing {

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline const Bytes kAlpn = bytes_of("test/p2p/1");

inline SecretKey key_from(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return SecretKey::from_seed(seed);
}

// Runs the io_context until `task` completes. A real-time guard ends a hung test with a failure instead of
// hanging CI; nothing waits on it for a deadline.
template <class T>
T run(asio::io_context& io, Task<T> task, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < guard) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    if (error) std::rethrow_exception(error);
    if (!done) {
        ADD_FAILURE() << "task did not complete";
        throw std::runtime_error("task did not complete");
    }
    return std::move(*result);
}

inline void run(asio::io_context& io, Task<void> task,
                std::chrono::seconds guard = std::chrono::seconds(20)) {
    auto wrapped = [](Task<void> t) -> Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    run(io, wrapped(std::move(task)), guard);
}

// Lets posted work run without waiting for anything.
inline void drain(asio::io_context& io) {
    io.restart();
    io.poll();
}

class Harness {
  public:
    virtual ~Harness() = default;
    virtual std::string name() const = 0;
    asio::io_context& io() { return io_; }
    // Binds with `options` as given, on loopback unless they name bind addresses.
    virtual P2pResult<std::shared_ptr<Endpoint>> bind(EndpointOptions options) = 0;
    // An endpoint with the key made from `key`; a failure to bind fails the test.
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, std::vector<Bytes> protocols = {kAlpn},
                                       TransportConfig config = {});
    virtual PeerAddr address_of(Endpoint& endpoint) = 0;
    virtual bool real() const = 0;

  protected:
    asio::io_context io_;
};

std::unique_ptr<Harness> make_real_harness();
std::unique_ptr<Harness> make_fake_harness();

// A connected pair: the dialler's connection and the acceptor's.
struct Pair {
    std::shared_ptr<Endpoint> client_endpoint;
    std::shared_ptr<Endpoint> server_endpoint;
    std::shared_ptr<Connection> client;
    std::shared_ptr<Connection> server;
};

Pair connect_pair(Harness& harness, TransportConfig client_config = {}, TransportConfig server_config = {});

using AttemptResult = ConnResult<std::shared_ptr<Connection>>;

// Dials `to` from `client` and accepts the attempt at `server` (the next one to arrive there); the dial's and
// the acceptor's results. Tests run it with their own loop (real time, or a virtual clock).
Task<std::tuple<AttemptResult, AttemptResult>> dial_and_accept(Endpoint& client, Endpoint& server,
                                                               PeerAddr to, Bytes alpn,
                                                               TransportConfig client_config,
                                                               TransportConfig server_config);

// Dials `server` under the key `dialled` and accepts there; the dial's and the acceptor's results.
std::pair<AttemptResult, AttemptResult> attempt(Harness& harness, Endpoint& client, Endpoint& server,
                                                const PeerId& dialled, const Bytes& alpn);

}  // namespace qm::p2p::testing
