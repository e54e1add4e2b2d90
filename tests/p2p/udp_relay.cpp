/*
 * Passes datagrams between a front socket, which the dialler talks to, and a back socket, which
 * faces the server, and drops some of them by the rules set for each direction. Every port keeps
 * one receive pending; its handler takes the direction from the port the datagram came in on,
 * applies that direction's rule, sends from the other socket and wakes waiters. Replacing the back
 * socket retires the old one, which stays open so that late datagrams can be counted. Nothing is
 * locked, so calls belong on the thread that runs the io_context.
 */
#include "p2p/udp_relay.hpp"

#include <array>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "p2p/wait_point.hpp"

namespace qm::p2p::testing {

namespace {

struct Rule {
    bool blocked{false};
    std::uint64_t every{0};
    double fraction{0};
    std::mt19937 random{0};
    std::uint64_t seen{0};
    RelayCounts counts;

    // Counts every datagram offered, blocked ones included, so `every` = 3 drops those that find
    // `seen` at 3, 6, 9 after the increment.
    bool drop() {
        ++seen;
        if (blocked) return true;
        if (every && seen % every == 0) return true;
        // Draw for every datagram while a fraction is set, so that a seed gives one sequence of decisions.
        return fraction > 0 && static_cast<double>(random()) < fraction * 4294967296.0;
    }
};

using Udp = asio::ip::udp;

}  // namespace

struct UdpRelay::State : std::enable_shared_from_this<State> {
    // A pending receive writes into `buffer` and `from`, so a Port must not move in memory; that
    // is why it is held by unique_ptr. The buffer is larger than any UDP payload over IPv4, so
    // nothing is cut off.
    struct Port {
        Port(asio::io_context& io, const asio::ip::address& loopback) : socket(io, SocketAddr(loopback, 0)) {}
        Udp::socket socket;
        SocketAddr from;
        std::array<std::uint8_t, 65536> buffer{};
        bool current{true};
    };

    State(asio::io_context& io, const SocketAddr& server_address)
        : io(io), server(server_address) {}

    std::unique_ptr<Port> open_port(const asio::ip::address& loopback = asio::ip::address_v4::loopback()) {
        auto port = std::make_unique<Port>(io, loopback);
        // Buffers as large as the kernel allows, so that it drops as little as it can beyond the rules.
        asio::error_code ec;
        port->socket.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024), ec);
        port->socket.set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024), ec);
        // With a full send buffer a send then fails at once, and pass() counts a drop, instead of
        // stalling the io_context's thread.
        port->socket.non_blocking(true, ec);
        return port;
    }

    void receive(Port& port) {
        port.socket.async_receive_from(
            asio::buffer(port.buffer), port.from,
            [weak = weak_from_this(), &port](const asio::error_code& ec, std::size_t n) {
                auto self = weak.lock();
                if (!self || ec == asio::error::operation_aborted) return;
                if (!ec) self->forward(port, n);
                // Waking comes after forward(), so a waiter's condition sees the new counts.
                self->changed.wake();
                self->receive(port);
            });
    }

    void forward(Port& port, std::size_t n) {
        std::span<const std::uint8_t> datagram(port.buffer.data(), n);
        if (&port == front.get()) {
            // Answers go to whoever wrote to the front last. Until someone has, datagrams from the
            // server are neither forwarded nor counted.
            client = port.from;
            pass(Direction::ToServer, datagram, *back, server);
        } else if (port.current && port.from == server) {
            if (client) pass(Direction::ToClient, datagram, *front, *client);
        } else if (!port.current) {
            ++stale;
        }
    }

    void pass(Direction direction, std::span<const std::uint8_t> datagram, Port& out, const SocketAddr& to) {
        auto& rule = rules[static_cast<int>(direction)];
        if (rule.drop()) {
            ++rule.counts.dropped;
            return;
        }
        asio::error_code ec;
        out.socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
        // A failed send counts as dropped, so the two counts add up to the datagrams that were
        // offered to the rule.
        ++(ec ? rule.counts.dropped : rule.counts.passed);
    }

    asio::io_context& io;
    SocketAddr server;
    std::optional<SocketAddr> client;
    std::unique_ptr<Port> front;
    std::unique_ptr<Port> back;
    std::vector<std::unique_ptr<Port>> retired;
    std::array<Rule, 2> rules{};
    std::uint64_t stale{0};
    WaitPoint changed;
};

UdpRelay::UdpRelay(asio::io_context& io, const SocketAddr& server)
    : state_(std::make_shared<State>(io, server)) {
    state_->front = state_->open_port();
    state_->back = state_->open_port();
    // The receives start here and not in State's constructor, because weak_from_this() works only
    // once the shared_ptr owns the object.
    state_->receive(*state_->front);
    state_->receive(*state_->back);
}

UdpRelay::~UdpRelay() {
    // Pending receives end aborted and find the state gone; the sockets close with it.
    state_->changed.wake();
}

SocketAddr UdpRelay::address() const {
    return state_->front->socket.local_endpoint();
}

SocketAddr UdpRelay::server_facing() const {
    return state_->back->socket.local_endpoint();
}

void UdpRelay::drop_every(Direction direction, std::uint64_t n) {
    auto& rule = state_->rules[static_cast<int>(direction)];
    rule.every = n;
    // Counting starts afresh, so with n = 3 the third datagram from now is the first to go.
    rule.seen = 0;
}

void UdpRelay::drop_fraction(Direction direction, double fraction, std::uint32_t seed) {
    auto& rule = state_->rules[static_cast<int>(direction)];
    rule.fraction = fraction;
    rule.random.seed(seed);
}

void UdpRelay::block(Direction direction, bool blocked) {
    state_->rules[static_cast<int>(direction)].blocked = blocked;
}

void UdpRelay::pass_all(Direction direction) {
    auto& rule = state_->rules[static_cast<int>(direction)];
    rule.blocked = false;
    rule.every = 0;
    rule.fraction = 0;
}

RelayCounts UdpRelay::counts(Direction direction) const {
    return state_->rules[static_cast<int>(direction)].counts;
}

std::uint64_t UdpRelay::stale() const {
    return state_->stale;
}

void UdpRelay::move_to(const SocketAddr& server) {
    state_->back->current = false;
    // Moving the unique_ptr leaves the Port itself in place, so its pending receive stays valid
    // and counts late datagrams as stale.
    state_->retired.push_back(std::move(state_->back));
    state_->server = server;
    state_->back = state_->open_port(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                              : asio::ip::address(asio::ip::address_v4::loopback()));
    state_->receive(*state_->back);
}

void UdpRelay::rebind() {
    state_->back->current = false;
    state_->retired.push_back(std::move(state_->back));
    state_->back = state_->open_port();
    state_->receive(*state_->back);
}

Task<void> UdpRelay::wait_until(std::function<bool()> done) {
    // Holds the state, and with it the wait point, while this coroutine is suspended, even if the
    // relay is destroyed meanwhile.
    auto keep = state_;
    auto ready = [&]() -> std::optional<bool> {
        if (done()) return true;
        return std::nullopt;
    };
    co_await wait_on(keep->changed, ready);
}

}  // namespace qm::p2p::testing
