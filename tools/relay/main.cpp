// quillmere-relay: forwards QUIC packets between peers that cannot reach each other directly, and tells
// them their reflexive address over STUN.
//
//   quillmere-relay --host relay.example.net --cert chain.pem --key key.pem
//                   [--listen 0.0.0.0:443] [--stun 0.0.0.0:7842 | --no-stun]
//                   [--rate BYTES_PER_SECOND] [--queue BYTES] [--max-clients N]
//
// It logs one line per login, refusal and disconnection on standard error, and runs until SIGINT or
// SIGTERM.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "p2p/relay_server.hpp"
#include "proto/ids.hpp"

namespace {

using qm::p2p::RelayEvent;
using qm::p2p::RelayEventKind;

void usage() {
    std::fprintf(stderr,
                 "usage: quillmere-relay --host NAME --cert CHAIN.pem --key KEY.pem [--listen ADDR:PORT]\n"
                 "                       [--stun ADDR:PORT | --no-stun] [--rate BYTES_PER_SECOND]\n"
                 "                       [--queue BYTES] [--max-clients N]\n");
}

// Splits at the last colon, which leaves the colons of an IPv6 address in the host part. Square
// brackets around the host are removed because make_address does not accept them. Only numeric
// addresses pass; a host name is refused, not looked up.
template <class Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Every character must be a digit: "443x" stops early and an empty port fails at once. 70000
    // fits in unsigned, so the range test has to catch it. Port 0 passes and leaves the choice to
    // the system.
    if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    asio::error_code error;
    auto address = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return Endpoint(address, static_cast<unsigned short>(port));
}

// Accepts a whole positive decimal number. "10k", an empty text, a value beyond 64 bits and 0 all
// give nullopt, so a limit cannot be set to zero from the command line.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

const char* kind_text(RelayEventKind kind) {
    // There is no default label, so a compiler can warn when a new kind has no text. The return
    // after the switch covers values outside the enumeration.
    switch (kind) {
        case RelayEventKind::LoggedIn: return "logged in";
        case RelayEventKind::Replaced: return "replaced an earlier login";
        case RelayEventKind::LoginRefused: return "login refused";
        case RelayEventKind::ProtocolError: return "protocol error";
        case RelayEventKind::TimedOut: return "timed out";
        case RelayEventKind::Disconnected: return "disconnected";
        case RelayEventKind::ConnectionLimit: return "refused: too many connections";
    }
    return "event";
}

// Passed to the server as its event callback. The line is built in full and written by one call;
// key and detail appear only when the event has them.
void log_event(const RelayEvent& event) {
    std::string line = std::string("quillmere-relay: ") + kind_text(event.kind);
    line += " from " + event.remote.address().to_string() + ":" + std::to_string(event.remote.port());
    if (event.key) line += " key " + qm::proto::key_to_hex(*event.key);
    if (!event.detail.empty()) line += " (" + event.detail + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Reads the options, starts the relay and runs its loop until a signal. It returns 2 for a bad
// command line, 1 when the server cannot start, and 0 after --help or a normal stop.
int main(int argc, char** argv) {
    qm::p2p::RelayServerOptions options;
    options.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 443);
    options.stun = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 7842);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Moves i on to the value, so it may be called once per option. After it argv[i - 1] is
        // the option's name, which the error message below relies on.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        std::optional<std::string_view> v;
        // This and --help take no value, so they come before value() is called. Options apply in
        // order: a later --stun turns STUN on again.
        if (arg == "--no-stun") {
            options.stun.reset();
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        // Reached by unknown options too: as the last argument they print only the usage,
        // otherwise they take a value and are named in the message below.
        if (!(v = value())) {
            usage();
            return 2;
        }
        bool ok = true;
        if (arg == "--host") {
            options.host_name = std::string(*v);
        } else if (arg == "--cert") {
            options.certificate_chain = std::string(*v);
        } else if (arg == "--key") {
            options.private_key = std::string(*v);
        } else if (arg == "--listen") {
            // The default stays in place unless the text parses; a failure sets ok to false and
            // ends the program below.
            auto at = parse_endpoint<asio::ip::tcp::endpoint>(*v);
            ok = at.has_value();
            if (at) options.listen = *at;
        } else if (arg == "--stun") {
            auto at = parse_endpoint<asio::ip::udp::endpoint>(*v);
            ok = at.has_value();
            if (at) options.stun = *at;
        } else if (arg == "--rate") {
            auto n = parse_number(*v);
            ok = n.has_value();
            if (n) options.limits.rate_bytes_per_second = *n;
        } else if (arg == "--queue") {
            auto n = parse_number(*v);
            ok = n.has_value();
            if (n) options.limits.queue_bytes = *n;
        } else if (arg == "--max-clients") {
            auto n = parse_number(*v);
            ok = n.has_value();
            // One number limits both clients and connections.
            if (n) options.limits.max_clients = options.max_connections = *n;
        } else {
            ok = false;
        }
        if (!ok) {
            // A string_view need not end in a zero byte, so its length is passed as the precision,
            // which printf takes as an int.
            std::fprintf(stderr, "quillmere-relay: cannot use %s %.*s\n", argv[i - 1], static_cast<int>(v->size()),
                         v->data());
            usage();
            return 2;
        }
    }
    // These three have no default.
    if (options.host_name.empty() || options.certificate_chain.empty() || options.private_key.empty()) {
        usage();
        return 2;
    }
    asio::io_context io;
    auto server = qm::p2p::RelayServer::start(io.get_executor(), options, log_event);
    if (!server) {
        std::fprintf(stderr, "quillmere-relay: %s\n", qm::p2p::relay_server_error_text(server.error()));
        return 1;
    }
    // Address and port are asked of the started server and not taken from the options, since a
    // port of 0 does not say which one is in use.
    auto at = (*server)->local_endpoint();
    std::fprintf(stderr, "quillmere-relay: serving %s on %s:%u", options.host_name.c_str(),
                 at.address().to_string().c_str(), at.port());
    // Empty when STUN is off, and the line then ends without this part.
    if (auto stun = (*server)->stun_endpoint())
        std::fprintf(stderr, ", STUN on %s:%u", stun->address().to_string().c_str(), stun->port());
    std::fprintf(stderr, "\n");
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The pending wait also keeps io.run() from returning while the server is idle. server is
    // captured by reference, which holds because main leaves its scope only after the loop has
    // ended.
    signals.async_wait([&](const asio::error_code&, int) {
        std::fprintf(stderr, "quillmere-relay: stopping\n");
        // Every connection is closed and every task of the server ends; the loop then runs out of work.
        (*server)->close();
    });
    // Writing to a connection that the peer has closed would otherwise end the whole process;
    // ignored, it is an ordinary write error. It is set before the loop serves anyone.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
    return 0;
}
