#pragma once
// Shared pieces of the p2p suites: running coroutines to completion on a test io_context, and a harness
// that makes endpoints of one implementation (real sockets on loopback, or the in-memory fake).

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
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
#include "rt/clock.hpp"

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

inline std::shared_ptr<rt::VirtualClock> virtual_clock_of(asio::io_context& io) {
    return std::dynamic_pointer_cast<rt::VirtualClock>(rt::clock_for(io.get_executor()));
}

// One step of the loop: ready handlers first, then whatever arrives within a moment of real time (a
// datagram still crossing loopback); only when nothing did, and the loop runs on a virtual clock, the clock
// moves to its next alarm, never past `limit`. False when nothing happened.
inline bool step(asio::io_context& io, rt::VirtualClock* clock, std::optional<rt::Instant> limit = {}) {
    io.restart();
    if (io.poll() > 0) return true;
    io.restart();
    if (io.run_one_for(std::chrono::milliseconds(2)) > 0) return true;
    if (!clock) return false;
    auto next = clock->next_alarm();
    if (!next || (limit && *next > *limit)) return false;
    clock->advance_to(*next);
    return true;
}

// Runs the io_context until `task` completes. On a virtual clock, time moves only when nothing else
// happens, as on an idle machine. A real-time guard ends a hung test with a failure instead of hanging CI;
// nothing waits on it for a deadline.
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
    auto clock = virtual_clock_of(io);
    auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < guard) step(io, clock.get());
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

// Lets the loop settle: runs everything that is ready or arrives, and on a virtual clock every alarm due
// within `bound` of virtual time from now; returns once nothing more happens. What is still waiting then
// would wait at least that long on an idle machine. Ends at a real-time guard, failing the test.
inline void settle(asio::io_context& io, std::chrono::milliseconds bound = std::chrono::milliseconds(1000),
                   std::chrono::seconds guard = std::chrono::seconds(20)) {
    auto clock = virtual_clock_of(io);
    std::optional<rt::Instant> limit;
    if (clock) limit = clock->now() + bound;
    auto start = std::chrono::steady_clock::now();
    while (step(io, clock.get(), limit))
        if (std::chrono::steady_clock::now() - start > guard) {
            ADD_FAILURE() << "the loop did not settle";
            return;
        }
}

// A task started on the loop whose outcome is kept here, for checks that it is still waiting after the
// loop settled. cancel() cancels it as the losing branch of a race would be.
template <class T>
class Spawned {
  public:
    Spawned(asio::io_context& io, Task<T> task) : state_(std::make_shared<State>()) {
        asio::co_spawn(io, std::move(task),
                       asio::bind_cancellation_slot(state_->signal.slot(),
                                                    [state = state_](std::exception_ptr e, T value) {
                                                        state->done = true;
                                                        state->error = e;
                                                        if (!e) state->result.emplace(std::move(value));
                                                    }));
    }
    bool done() const { return state_->done; }
    bool threw() const { return state_->error != nullptr; }
    // The result once done without an exception.
    std::optional<T>& result() { return state_->result; }
    void cancel() { state_->signal.emit(asio::cancellation_type::terminal); }

  private:
    struct State {
        asio::cancellation_signal signal;
        bool done{false};
        std::exception_ptr error;
        std::optional<T> result;
    };
    std::shared_ptr<State> state_;
};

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
    // Runs this harness's loop, and the endpoints made from now on, on a virtual clock (see run and settle).
    std::shared_ptr<rt::VirtualClock> use_virtual_clock() {
        auto clock = std::make_shared<rt::VirtualClock>();
        rt::install_clock(io_, clock);
        return clock;
    }

  protected:
    asio::io_context io_;
};

std::unique_ptr<Harness> make_real_harness();
std::unique_ptr<Harness> make_fake_harness();

// Suites that run once against each implementation take a factory as their parameter:
//     INSTANTIATE_TEST_SUITE_P(Implementations, Suite, kImplementations, implementation_name);
using HarnessFactory = std::unique_ptr<Harness> (*)();
inline const auto kImplementations = ::testing::Values(&make_real_harness, &make_fake_harness);
inline std::string implementation_name(const ::testing::TestParamInfo<HarnessFactory>& info) {
    return info.param == &make_real_harness ? "ngtcp2" : "fake";
}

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
