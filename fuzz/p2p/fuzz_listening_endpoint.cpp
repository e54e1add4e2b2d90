// Feeds UDP payloads to a listening endpoint of the ngtcp2 implementation bound on 127.0.0.1, answering each
// attempt as the input says (accept, Retry, refuse, ignore). Nothing may crash.
//
// One endpoint serves every input: opening and closing its socket (and the peers') for each input cost far
// more than the input itself. Payloads go straight to its receive path, and after each input the endpoint
// forgets every connection, attempt and closed connection (p2p/endpoint_fuzzing.hpp), so each input starts
// from the state of a freshly bound endpoint.
//
// Input: one control byte, then up to kMaxDatagrams records of a 2-byte big-endian length and that many
// bytes. Control bits 0-1 choose the answer. A record's length field has its top bit set when the record
// comes from the second of two peer sockets, so that one input can move a connection's packets between two
// sources.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/endpoint_builder.hpp"
#include "p2p/endpoint_fuzzing.hpp"

namespace {

using namespace qm::p2p;

constexpr std::size_t kMaxDatagrams = 16;
constexpr std::size_t kMaxPayload = 2048;  // the endpoint's receive slots; larger datagrams never reach it

enum class Answer : std::uint8_t { Accept = 0, Retry = 1, Refuse = 2, Ignore = 3 };

// A UDP socket that stands in for the remote peer, so that replies go to a bound port on this machine.
class PeerSocket {
  public:
    PeerSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_ = SocketAddr(asio::ip::address_v4::loopback(), ntohs(addr.sin_port));
    }
    ~PeerSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    bool ok() const { return address_.port() != 0; }
    const SocketAddr& address() const { return address_; }
    // Reads and drops whatever the endpoint sent back, so the kernel buffer never fills across records.
    void drain() {
        std::uint8_t buffer[kMaxPayload];
        while (fd_ >= 0 && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

  private:
    int fd_{-1};
    SocketAddr address_{};
};

SecretKey server_key() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x11);
    return SecretKey::from_seed(seed);
}

// The endpoint, its peers and what the current input asks, kept for the whole run.
struct World {
    asio::io_context io;
    PeerSocket peers[2];
    std::shared_ptr<Endpoint> endpoint;
    Answer answer{Answer::Accept};
    std::vector<std::unique_ptr<Connecting>> pending;
};

Task<void> answer_attempts(World& world) {
    for (;;) {
        auto incoming = co_await world.endpoint->accept_next();
        if (!incoming) co_return;
        (void)incoming->remote();
        (void)incoming->validated();
        auto& pending = world.pending;
        switch (world.answer) {
            case Answer::Accept:
                if (auto connecting = incoming->accept(TransportConfig{}); connecting)
                    pending.push_back(std::move(*connecting));
                break;
            case Answer::Retry:
                // A second Initial that carries our token is accepted, as a server that retries would.
                if (!incoming->retry())
                    if (auto connecting = incoming->accept(TransportConfig{}); connecting)
                        pending.push_back(std::move(*connecting));
                break;
            case Answer::Refuse:
                incoming->refuse();
                break;
            case Answer::Ignore:
                incoming->ignore();
                break;
        }
    }
}

void drain(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Made on the first input; null when the endpoint or the peers' sockets cannot be had here.
World* world() {
    static World* made = []() -> World* {
        auto* w = new World;  // lives for the whole run, so that nothing of it is torn down at exit
        if (!w->peers[0].ok() || !w->peers[1].ok()) return nullptr;
        EndpointBuilder builder;
        builder.secret_key(server_key()).protocols({Bytes{'f', 'u', 'z', 'z', '/', '1'}});
        if (!builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0))) return nullptr;
        auto bound = builder.bind(w->io.get_executor());
        if (!bound) return nullptr;
        w->endpoint = *bound;
        asio::co_spawn(w->io, answer_attempts(*w), asio::detached);
        drain(w->io);
        return w;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World* w = world();
    if (!w) return 0;
    w->answer = static_cast<Answer>(data[0] & 0x3);

    std::size_t offset = 1;
    for (std::size_t records = 0; records < kMaxDatagrams && offset + 2 <= size; ++records) {
        std::size_t field = (static_cast<std::size_t>(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        const PeerSocket& from = w->peers[field >> 15];
        std::size_t len = std::min({field & 0x7fff, size - offset, kMaxPayload});
        inject_datagram(*w->endpoint, {data + offset, len}, from.address());
        offset += len;
        drain(w->io);
    }

    // What the input left behind goes as it would with the endpoint closed: the connections close, then
    // their handles go; whatever the handles' release left is forgotten too.
    fuzzing::forget_peers(*w->endpoint);
    drain(w->io);
    w->pending.clear();
    drain(w->io);
    fuzzing::forget_peers(*w->endpoint);
    for (auto& p : w->peers) p.drain();
    return 0;
}
