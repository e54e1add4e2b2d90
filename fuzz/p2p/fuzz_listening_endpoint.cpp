// Feeds UDP payloads to a listening endpoint of the ngtcp2 implementation bound on 127.0.0.1, answering each
// attempt as the input says (accept, Retry, refuse, ignore). Nothing may crash, and every run starts from a
// fresh endpoint that is closed and freed before the next.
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

Task<void> answer_attempts(std::shared_ptr<Endpoint> endpoint, Answer answer,
                           std::vector<std::unique_ptr<Connecting>>& pending) {
    for (;;) {
        auto incoming = co_await endpoint->accept_next();
        if (!incoming) co_return;
        (void)incoming->remote();
        (void)incoming->validated();
        switch (answer) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const auto answer = static_cast<Answer>(control & 0x3);

    // Replies go to sockets bound here, never to a port some other program may own.
    PeerSocket peers[2];
    if (!peers[0].ok() || !peers[1].ok()) return 0;
    asio::io_context io;
    EndpointBuilder builder;
    builder.secret_key(server_key()).protocols({Bytes{'f', 'u', 'z', 'z', '/', '1'}});
    if (!builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0))) return 0;
    auto bound = builder.bind(io.get_executor());
    if (!bound) return 0;
    std::shared_ptr<Endpoint> endpoint = *bound;
    std::vector<std::unique_ptr<Connecting>> pending;
    asio::co_spawn(io, answer_attempts(endpoint, answer, pending), asio::detached);
    drain(io);

    std::size_t offset = 1;
    for (std::size_t records = 0; records < kMaxDatagrams && offset + 2 <= size; ++records) {
        std::size_t field = (static_cast<std::size_t>(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        const PeerSocket& from = peers[field >> 15];
        std::size_t len = std::min({field & 0x7fff, size - offset, kMaxPayload});
        inject_datagram(*endpoint, {data + offset, len}, from.address());
        offset += len;
        drain(io);
        for (auto& p : peers) p.drain();
    }

    // Closing refuses what is still unanswered and closes every connection; then everything is freed.
    asio::co_spawn(io, endpoint->close(), asio::detached);
    drain(io);
    pending.clear();
    endpoint.reset();
    drain(io);
    return 0;
}
