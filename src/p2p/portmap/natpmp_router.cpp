#include "p2p/portmap/natpmp_router.hpp"

#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qm::p2p::portmap {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kOpPublicAddress = 0;
constexpr std::uint8_t kOpMapUdp = 1;
constexpr std::uint8_t kAnswerBit = 0x80;

// The size of the answer to each request (RFC 6886 sections 3.2 and 3.3).
constexpr std::size_t answer_size(std::uint8_t op) { return op == kOpPublicAddress ? 12 : 16; }

PortmapError from_natpmp(int code) {
    switch (code) {
        case NATPMP_ERR_CANNOTGETGATEWAY:
        case NATPMP_ERR_NOGATEWAYSUPPORT:
            return PortmapError::NoRouter;
        case NATPMP_ERR_UNSUPPORTEDVERSION:
        case NATPMP_ERR_UNSUPPORTEDOPCODE:
        case NATPMP_ERR_UNDEFINEDERROR:
        case NATPMP_ERR_NOTAUTHORIZED:
        case NATPMP_ERR_NETWORKFAILURE:
        case NATPMP_ERR_OUTOFRESOURCES:
            return PortmapError::Refused;
        default:
            return PortmapError::Network;
    }
}

// One open libnatpmp handle toward one gateway, closed when it goes.
class Session {
  public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (open_) closenatpmp(&handle_);
    }

    PortmapResult<void> open(std::optional<asio::ip::address_v4> gateway) {
        const int forced = gateway ? 1 : 0;
        const in_addr_t address = gateway ? htonl(gateway->to_uint()) : 0;
        const int code = initnatpmp(&handle_, forced, address);
        if (code < 0) return std::unexpected(from_natpmp(code));
        open_ = true;
        // Connected, the socket hears the gateway's "port unreachable": a gateway without NAT-PMP is known at
        // once instead of after the whole answer limit. It also takes datagrams from the gateway alone.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(NATPMP_PORT);
        to.sin_addr.s_addr = handle_.gateway;
        if (::connect(handle_.s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            return std::unexpected(PortmapError::Network);
        }
        return {};
    }

    natpmp_t* handle() { return &handle_; }
    asio::ip::address_v4 gateway() const { return asio::ip::address_v4(ntohl(handle_.gateway)); }

    // Waits for the answer to the request just sent, resending as libnatpmp schedules it, at most `limit`.
    // For a mapping, `internal_port` is the port asked for: answers about another port are dropped.
    PortmapResult<natpmpresp_t> answer(std::uint8_t op, std::chrono::milliseconds limit,
                                       std::uint16_t internal_port = 0) {
        const auto deadline = Clock::now() + limit;
        bool saw_garbage = false;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                return std::unexpected(saw_garbage ? PortmapError::BadAnswer : PortmapError::NoRouter);
            }
            timeval resend{};
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (getnatpmprequesttimeout(&handle_, &resend) == 0) {
                const auto until_resend =
                    std::chrono::milliseconds(resend.tv_sec * 1000 + resend.tv_usec / 1000);
                wait = std::clamp(until_resend, std::chrono::milliseconds(0), wait);
            }
            pollfd watched{.fd = handle_.s, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) return std::unexpected(PortmapError::Network);
            // Also after a timeout: a datagram may have come since poll returned.
            auto next = look_at_next(op, internal_port);
            if (!next) return std::unexpected(next.error());
            if (*next == Next::Dropped) {
                saw_garbage = true;
                continue;
            }
            if (*next == Next::Nothing && ready > 0) continue;

            natpmpresp_t response{};
            const int code = readnatpmpresponseorretry(&handle_, &response);
            if (code == NATPMP_TRYAGAIN) continue;
            if (code < 0) {
                // A datagram from elsewhere is not the gateway's answer: keep waiting for that.
                if (code == NATPMP_ERR_WRONGPACKETSOURCE) continue;
                if (code == NATPMP_ERR_RECVFROM && errno == ECONNREFUSED) {
                    return std::unexpected(PortmapError::NoRouter);
                }
                return std::unexpected(from_natpmp(code));
            }
            // libnatpmp has taken the answer and forgotten the request: no further answer will count.
            if (response.type != op) return std::unexpected(PortmapError::BadAnswer);
            return response;
        }
    }

  private:
    enum class Next { Nothing, Answer, Dropped };

    // Looks at the waiting datagram without taking it: Answer when it may be the answer, Nothing when none
    // waits (libnatpmp is then called for its resending). One libnatpmp cannot read safely (shorter than the
    // answer, which it would read past the end of) or that answers something else is taken and Dropped. The
    // gateway refusing the datagram (nothing listens on its NAT-PMP port) means there is no NAT-PMP router.
    // Errors: NoRouter, Network.
    PortmapResult<Next> look_at_next(std::uint8_t op, std::uint16_t internal_port) {
        std::array<std::uint8_t, 32> peeked{};
        const auto length = ::recv(handle_.s, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (length < 0) {
            if (errno == ECONNREFUSED) return std::unexpected(PortmapError::NoRouter);
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Next::Nothing;
            return std::unexpected(PortmapError::Network);
        }
        const bool wanted = static_cast<std::size_t>(length) >= answer_size(op) && peeked[0] == 0 &&
                            peeked[1] == (kAnswerBit | op) &&
                            (op != kOpMapUdp || (peeked[8] << 8 | peeked[9]) == internal_port);
        if (wanted) return Next::Answer;
        (void)::recv(handle_.s, peeked.data(), peeked.size(), MSG_DONTWAIT);
        return Next::Dropped;
    }

    natpmp_t handle_{};
    bool open_{false};
};

}  // namespace

NatPmpRouter::NatPmpRouter(NatPmpOptions options) : options_(options) {}

NatPmpRouter::~NatPmpRouter() = default;

PortmapResult<Lease> NatPmpRouter::map(std::uint16_t local_port, std::chrono::seconds lifetime) {
    auto lease = request_mapping(local_port, lifetime);
    // A gateway that went silent (the host moved to another network) is not asked again: the next request
    // goes to the default gateway of the moment.
    if (!lease && lease.error() == PortmapError::NoRouter) mapping_.reset();
    return lease;
}

PortmapResult<Lease> NatPmpRouter::request_mapping(std::uint16_t local_port, std::chrono::seconds lifetime) {
    Session session;
    // A renewal goes to the gateway that made the mapping, whatever the default route says now.
    const auto gateway = mapping_ ? std::optional(mapping_->gateway) : options_.gateway;
    if (auto opened = session.open(gateway); !opened) return std::unexpected(opened.error());

    // The public address comes from a request of its own; the mapping's answer carries only ports.
    if (sendpublicaddressrequest(session.handle()) < 0) return std::unexpected(PortmapError::Network);
    auto address = session.answer(kOpPublicAddress, options_.answer_limit);
    if (!address) return std::unexpected(address.error());
    const asio::ip::address_v4 external(ntohl(address->pnu.publicaddress.addr.s_addr));

    const std::uint16_t suggested = mapping_ ? mapping_->external_port : local_port;
    const auto seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lifetime.count(), 1, UINT32_MAX));
    if (sendnewportmappingrequest(session.handle(), NATPMP_PROTOCOL_UDP, local_port, suggested, seconds) < 0) {
        return std::unexpected(PortmapError::Network);
    }
    auto answer = session.answer(kOpMapUdp, options_.answer_limit, local_port);
    if (!answer) return std::unexpected(answer.error());
    const auto& granted = answer->pnu.newportmapping;
    if (granted.privateport != local_port || granted.mappedpublicport == 0 || granted.lifetime == 0) {
        return std::unexpected(PortmapError::BadAnswer);
    }
    mapping_ = Mapping{session.gateway(), local_port, granted.mappedpublicport};
    return Lease{SocketAddr(external, granted.mappedpublicport), std::chrono::seconds(granted.lifetime),
                 Protocol::NatPmp};
}

PortmapResult<void> NatPmpRouter::unmap() {
    if (!mapping_) return {};
    const auto mapping = *std::exchange(mapping_, std::nullopt);
    Session session;
    if (auto opened = session.open(mapping.gateway); !opened) return std::unexpected(opened.error());
    // A lifetime of 0 deletes the mapping; the suggested external port must then be 0 too.
    if (sendnewportmappingrequest(session.handle(), NATPMP_PROTOCOL_UDP, mapping.internal_port, 0, 0) < 0) {
        return std::unexpected(PortmapError::Network);
    }
    auto answer = session.answer(kOpMapUdp, options_.answer_limit, mapping.internal_port);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace qm::p2p::portmap
