/*
 * Answers DNS queries over UDP from scripts: a receive coroutine parses each datagram, counts it
 * by query type and builds the reply, and a separate coroutine sends that reply after the script's
 * delay, so a late answer does not hold up the next query. The coroutines and the responder object
 * share one state block, which lives on until the last of them is done. Destroying the responder
 * clears the open flag and closes the socket, which ends the receive loop. A script is read when
 * its query arrives, so it has to be set before the client asks.
 */
#include "transport/endpoint/relay/dns_responder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "rt/timer.hpp"

namespace qm::transport::testing {

// Has no lock: scripts and counts are to be used only on the thread that runs the loop.
struct DnsResponder::State {
    explicit State(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    std::map<std::uint16_t, DnsScript> scripts;
    std::map<std::uint16_t, int> counts;
    bool open{true};
};

namespace {

// High byte first, as DNS wants it: 0x8180 becomes 0x81, 0x80.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Writes each label behind its length and ends with a zero byte: other.example becomes 5, other,
// 7, example, 0. A label may have at most 63 bytes, because the two top bits of the length byte
// mark a pointer.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

struct Query {
    std::uint16_t id{0};
    std::string name;
    std::uint16_t type{0};
    std::vector<std::uint8_t> question;  // the question section as sent
};

// Reads the id and the first question and ignores the rest. Gives nothing when the datagram is
// shorter than the 12-byte header or ends inside the question.
std::optional<Query> parse_query(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return std::nullopt;
    Query q;
    q.id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::size_t at = 12;
    while (at < size && data[at] != 0) {
        const std::size_t length = data[at];
        if (at + 1 + length > size) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }
    // Five bytes must remain: the zero that ends the name, two of type and two of class. This also
    // catches a name that ran to the end of the datagram without its zero.
    if (at + 5 > size) return std::nullopt;
    q.type = static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]);
    q.question.assign(data + 12, data + at + 5);
    return q;
}

std::vector<std::uint8_t> answer(const Query& q, const DnsScript& s) {
    using Shape = DnsScript::Shape;
    std::vector<std::uint8_t> out;
    put16(out, q.id);
    std::uint16_t flags = 0x8180;  // a response, recursion desired and available
    if (s.shape == Shape::ServerFailure) flags |= 2;
    if (s.shape == Shape::TruncatedBit) flags |= 0x0200;
    put16(out, flags);
    const bool records = s.shape == Shape::Answer || s.shape == Shape::OtherHost || s.shape == Shape::CutShort;
    put16(out, 1);
    // CutShort still announces the full number of records, so the client finds the message shorter
    // than its header promises.
    put16(out, records ? static_cast<std::uint16_t>(s.addresses.size()) : 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), q.question.begin(), q.question.end());
    const std::size_t first_record = out.size();
    if (!records) return out;
    for (const auto& text : s.addresses) {
        if (s.shape == Shape::OtherHost) {
            put_name(out, "other.example");
        } else {
            // The two top bits mark a pointer and the rest is the offset 12, where the question
            // starts right after the header.
            put16(out, 0xc00c);  // the name of the question
        }
        // The fixed part of a record: type, class 1 (internet), and a 32-bit lifetime written as
        // two halves, 0 and 60, for 60 seconds. The data length and the address follow.
        put16(out, q.type);
        put16(out, 1);
        put16(out, 0);
        put16(out, 60);
        auto ip = asio::ip::make_address(text);
        if (ip.is_v4()) {
            put16(out, 4);
            auto b = ip.to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            put16(out, 16);
            auto b = ip.to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    // Leaves 7 bytes of the first record: pointer, type, class and one byte of the lifetime. The
    // script must hold at least one address, since resize would otherwise add zero bytes.
    if (s.shape == Shape::CutShort) out.resize(first_record + 7);
    return out;
}

asio::awaitable<void> reply_later(std::shared_ptr<DnsResponder::State> state, std::vector<std::uint8_t> message,
                                  asio::ip::udp::endpoint to, std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    // The responder may have been destroyed during the delay. A send error is ignored as well; to
    // the client both look like silence.
    if (!state->open) co_return;
    asio::error_code ec;
    state->socket.send_to(asio::buffer(message), to, 0, ec);
}

asio::awaitable<void> serve(std::shared_ptr<DnsResponder::State> state) {
    std::vector<std::uint8_t> buffer(4096);
    while (state->open) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        auto n = co_await state->socket.async_receive_from(asio::buffer(buffer), from,
                                                           asio::redirect_error(asio::use_awaitable, ec));
        // Closing the socket completes the pending receive with an error, which is how the loop
        // normally ends.
        if (ec) co_return;
        auto q = parse_query(buffer.data(), n);
        if (!q) continue;
        // Counted before the script is looked at, so queries left without a reply count too.
        ++state->counts[q->type];
        // Checked with contains first, because operator[] alone would insert a default script,
        // whose shape is Answer, for a type that has none.
        const DnsScript script = state->scripts.contains(q->type) ? state->scripts[q->type]
                                                                  : DnsScript{DnsScript::Shape::ServerFailure};
        if (script.shape == DnsScript::Shape::Silent) continue;
        asio::co_spawn(state->socket.get_executor(), reply_later(state, answer(*q, script), from, script.delay),
                       asio::detached);
    }
}

}  // namespace

DnsResponder::DnsResponder(asio::io_context& io, const char* address) : state_(std::make_shared<State>(io)) {
    asio::ip::udp::endpoint at(asio::ip::make_address(address), 0);
    state_->socket.open(at.protocol());
    state_->socket.bind(at);
    asio::co_spawn(io, serve(state_), asio::detached);
}

DnsResponder::~DnsResponder() {
    state_->open = false;
    asio::error_code ec;
    state_->socket.close(ec);
}

std::string DnsResponder::server() const {
    auto local = state_->socket.local_endpoint();
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    if (local.address().is_v6()) return fmt::format("[{}]:{}", local.address().to_string(), local.port());
    return fmt::format("{}:{}", local.address().to_string(), local.port());
}

void DnsResponder::script(std::uint16_t type, DnsScript script) { state_->scripts[type] = std::move(script); }

int DnsResponder::queries(std::uint16_t type) const {
    auto found = state_->counts.find(type);
    return found == state_->counts.end() ? 0 : found->second;
}

}  // namespace qm::transport::testing
