/*
 * Relays datagrams between a client and a server through two sockets, holding each in the schedule
 * of its direction until it is due. An arrival on either socket is offered to a schedule, then the
 * one alarm is set to the earliest release of both. When it fires, the due datagrams are taken
 * out, sent from the opposite socket, and the alarm is set again. Socket work runs on the proxy's
 * own thread; callers on other threads share only the schedules and the client's address, under
 * the mutex.
 */
#include "support/impair/udp_impair_proxy.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "sys/thread.hpp"

namespace qm::testing::impair {

using Udp = asio::ip::udp;

namespace {

Udp::socket open_socket(asio::io_context& io, const Udp::endpoint& at) {
    Udp::socket socket(io, at.protocol());
    // Buffers as large as the kernel allows, so that it drops as little as it can beyond the impairments.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024), ignored);
    socket.bind(at);
    // A send that would block then fails with an error and is counted, instead of stalling the
    // thread that serves both directions.
    socket.non_blocking(true);
    return socket;
}

asio::ip::address server_side_for(const Udp::endpoint& server, const ProxyOptions& options) {
    if (!options.server_side.is_unspecified()) return options.server_side;
    const auto& target = server.address();
    if (target.is_v6()) {
        return target.is_loopback() ? asio::ip::address(asio::ip::address_v6::loopback())
                                    : asio::ip::address(asio::ip::address_v6::any());
    }
    return target.is_loopback() ? asio::ip::address(asio::ip::address_v4::loopback())
                                : asio::ip::address(asio::ip::address_v4::any());
}

}  // namespace

// Everything the proxy's thread works on. Handlers keep a plain pointer to it, so it must stay in
// place until that thread has been joined. The order of the members matters, as they are
// initialised in that order: `io` and `clock` come before the sockets, schedules and alarm built
// from them.
struct UdpImpairProxy::State {
    State(const Udp::endpoint& server_address, const ProxyOptions& options)
        : clock(options.clock ? options.clock : rt::real_clock()),
          front(open_socket(io, options.listen)),
          back(open_socket(io, Udp::endpoint(server_side_for(server_address, options), 0))),
          server(server_address),
          front_address(front.local_endpoint()),
          back_address(back.local_endpoint()),
          links{LinkSchedule({}, options.seed, clock->now(), 0), LinkSchedule({}, options.seed, clock->now(), 1)},
          alarm(clock->rearmable(io.get_executor(), [this] { release(); })) {}

    LinkSchedule& link(Direction direction) { return links[static_cast<std::size_t>(direction)]; }

    // Keeps one receive pending per socket. The next starts only after `arrived` returns, because
    // it writes into the same buffer and endpoint. Errors other than an abort or a closed socket
    // do not end the loop.
    void receive(Udp::socket& socket, Udp::endpoint& from, std::array<std::uint8_t, 65536>& buffer) {
        socket.async_receive_from(asio::buffer(buffer), from, [this, &socket, &from, &buffer](const asio::error_code& ec,
                                                                                             std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket.is_open()) return;
            if (!ec) arrived(&socket == &front, from, std::span<const std::uint8_t>(buffer.data(), n));
            receive(socket, from, buffer);
        });
    }

    void arrived(bool from_client_side, const Udp::endpoint& from, std::span<const std::uint8_t> datagram) {
        {
            std::lock_guard lock(mutex);
            if (from_client_side) {
                // Updated with each datagram, so a client that moves to another port gets the
                // replies there from then on.
                client = from;
                link(Direction::ToServer).offer(clock->now(), datagram);
            } else if (from != server) {
                ++link(Direction::ToClient).counters().strangers;
            } else {
                link(Direction::ToClient).offer(clock->now(), datagram);
            }
        }
        // Outside the locked block because `rearm` takes the same mutex, which is not recursive.
        rearm();
    }

    // Takes what is due and copies the client's address under the lock, but sends without it, so
    // that `impair` and `counters` do not wait on socket calls. The lock is taken again only if
    // there are failures to count.
    void release() {
        std::vector<Bytes> to_server;
        std::vector<Bytes> to_client;
        std::optional<Udp::endpoint> client_now;
        {
            std::lock_guard lock(mutex);
            const auto now = clock->now();
            to_server = link(Direction::ToServer).take_due(now);
            to_client = link(Direction::ToClient).take_due(now);
            client_now = client;
        }
        std::uint64_t failed_to_server = 0;
        std::uint64_t failed_to_client = 0;
        for (const auto& datagram : to_server) failed_to_server += send(back, datagram, server) ? 0 : 1;
        for (const auto& datagram : to_client) {
            // Until a client has spoken there is nowhere to send, and the datagram counts as a
            // failed send.
            const bool sent = client_now && send(front, datagram, *client_now);
            failed_to_client += sent ? 0 : 1;
        }
        if (failed_to_server || failed_to_client) {
            std::lock_guard lock(mutex);
            link(Direction::ToServer).counters().send_failed += failed_to_server;
            link(Direction::ToClient).counters().send_failed += failed_to_client;
        }
        rearm();
    }

    static bool send(Udp::socket& socket, const Bytes& datagram, const Udp::endpoint& to) {
        asio::error_code ec;
        socket.send_to(asio::buffer(datagram), to, 0, ec);
        return !ec;
    }

    // Must follow whatever may change the earliest release, so both `arrived` and `release` end
    // with it. With releases due at 5 ms and 3 ms the alarm is set to 3 ms; with none it is
    // cancelled.
    void rearm() {
        std::optional<rt::Instant> next;
        {
            std::lock_guard lock(mutex);
            for (const auto& one : links) {
                const auto at = one.next_release();
                if (at && (!next || *at < *next)) next = at;
            }
        }
        // Null once `close` has run.
        if (!alarm) return;
        if (next) {
            alarm->arm_at(*next);
        } else {
            alarm->cancel();
        }
    }

    // Runs on the proxy's thread, where the alarm and sockets are used. Closing the sockets aborts
    // the pending receives, whose handlers then return without starting another.
    void close() {
        alarm.reset();
        asio::error_code ignored;
        front.close(ignored);
        back.close(ignored);
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<rt::Clock> clock;
    Udp::socket front;
    Udp::socket back;
    const Udp::endpoint server;
    // Read once at construction, so other threads can ask for the address without touching the
    // socket.
    const Udp::endpoint front_address;
    const Udp::endpoint back_address;
    Udp::endpoint front_from;
    Udp::endpoint back_from;
    std::array<std::uint8_t, 65536> front_buffer{};
    std::array<std::uint8_t, 65536> back_buffer{};

    mutable std::mutex mutex;  // guards `client` and `links`, which callers read and set from other threads
    std::optional<Udp::endpoint> client;
    std::array<LinkSchedule, 2> links;

    std::unique_ptr<rt::RearmableAlarm> alarm;  // touched on the proxy's thread only, once it runs
    sys::NamedThread thread;
};

UdpImpairProxy::UdpImpairProxy(const Udp::endpoint& server, ProxyOptions options)
    : state_(std::make_shared<State>(server, options)) {
    auto* state = state_.get();
    // Both receives are started before the thread exists, so nothing else can be using the sockets
    // yet.
    state->receive(state->front, state->front_from, state->front_buffer);
    state->receive(state->back, state->back_from, state->back_buffer);
    auto thread = sys::NamedThread::start("test-impair-proxy", [state] { state->io.run(); });
    if (!thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                         "the impairment proxy's thread did not start");
    state->thread = std::move(*thread);
}

UdpImpairProxy::~UdpImpairProxy() {
    auto* state = state_.get();
    // `run` returns only when no work is left, so the receives must be ended and the guard
    // released before the join, which would otherwise wait forever.
    asio::post(state->io, [state] { state->close(); });
    state->work.reset();
    (void)state->thread.join();
}

Udp::endpoint UdpImpairProxy::address() const {
    return state_->front_address;
}

Udp::endpoint UdpImpairProxy::server_facing() const {
    return state_->back_address;
}

void UdpImpairProxy::impair(Direction direction, const Impairment& impairment) {
    std::lock_guard lock(state_->mutex);
    state_->link(direction).configure(impairment, state_->clock->now());
}

// Locks once per direction, so a datagram may arrive between the two changes.
void UdpImpairProxy::impair_both(const Impairment& impairment) {
    impair(Direction::ToServer, impairment);
    impair(Direction::ToClient, impairment);
}

LinkCounters UdpImpairProxy::counters(Direction direction) const {
    // The counters are copied under the lock, so the caller gets a consistent snapshot that later
    // traffic does not alter.
    std::lock_guard lock(state_->mutex);
    return state_->link(direction).counters();
}

}  // namespace qm::testing::impair
