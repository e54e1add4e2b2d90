#include "p2p/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qm::p2p {
namespace {
constexpr int kSocketBuffer = 8 * 1024 * 1024;
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxUdpPayload = 65507;  // one send may carry no more, segmented or not
}  // namespace

P2pResult<void> UdpSocket::open(const asio::ip::udp::endpoint& bind_address) {
    asio::error_code ec;
    socket_.open(bind_address.protocol(), ec);
    if (ec) return std::unexpected(P2pError::Bind);
    int fd = socket_.native_handle();
    if (bind_address.address().is_v6()) {
        int on = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            close();
            return std::unexpected(P2pError::SocketAddress);
        }
    }
    // Larger buffers absorb bursts at high rates; FORCE works as root, the plain call caps at the sysctl.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int size = kSocketBuffer;
        int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
    }
    // Receive offload hands a burst of datagrams from one sender over as one message: on loopback a GSO send
    // then crosses the kernel without being cut into packets at all.
    int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    slots_.assign(gro_ ? kGroBatch * kGroSlot : kBatch * kSlot, 0);
    socket_.bind(bind_address, ec);
    if (ec) {
        close();
        return std::unexpected(P2pError::Bind);
    }
    socket_.non_blocking(true, ec);
    local_ = socket_.local_endpoint(ec);
    if (ec) {
        close();
        return std::unexpected(P2pError::Bind);
    }
    return {};
}

void UdpSocket::close() {
    asio::error_code ec;
    socket_.close(ec);
}

std::size_t UdpSocket::receive_batch(
    const std::function<void(std::span<const std::uint8_t>, const asio::ip::udp::endpoint&)>& on_datagram) {
    if (!socket_.is_open()) return 0;
    const std::size_t batch = this->batch();
    const std::size_t slot = gro_ ? kGroSlot : kSlot;
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iovecs{};
    std::array<sockaddr_storage, kBatch> addresses{};
    alignas(cmsghdr) std::array<std::array<char, kControl>, kBatch> controls{};
    for (std::size_t i = 0; i < batch; ++i) {
        iovecs[i] = {slots_.data() + i * slot, slot};
        messages[i].msg_hdr.msg_iov = &iovecs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        if (gro_) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = kControl;
        }
    }
    int n = ::recvmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(batch), MSG_DONTWAIT,
                       nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        const msghdr& hdr = messages[i].msg_hdr;
        if (hdr.msg_flags & MSG_TRUNC) continue;
        asio::ip::udp::endpoint from;
        std::size_t len = hdr.msg_namelen;
        if (len > from.capacity()) continue;
        std::memcpy(from.data(), &addresses[i], len);
        from.resize(len);
        std::span<const std::uint8_t> data{slots_.data() + static_cast<std::size_t>(i) * slot,
                                           messages[i].msg_len};
        // A coalesced message carries its segment size; every datagram but the last has exactly that size.
        std::size_t segment = data.size();
        for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
                cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            }
        }
        while (!data.empty()) {
            auto one = data.first(std::min(segment, data.size()));
            if (one.size() <= kSlot) on_datagram(one, from);
            data = data.subspan(one.size());
        }
    }
    return static_cast<std::size_t>(n);
}

bool UdpSocket::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                     std::size_t segment) {
    if (!socket_.is_open() || data.empty()) return false;
    if (data.size() <= segment || !gso_) return send_segments_one_by_one(to, data, segment);
    bool all = true;
    while (!data.empty()) {
        std::size_t per_send = std::max<std::size_t>(1, std::min(kMaxGsoSegments, kMaxUdpPayload / segment));
        std::size_t chunk = std::min(data.size(), segment * per_send);
        iovec iov{const_cast<std::uint8_t*>(data.data()), chunk};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
        msghdr msg{};
        msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        ++send_calls_;
        if (::sendmsg(socket_.native_handle(), &msg, 0) < 0) {
            if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
                gso_ = false;  // the device or kernel cannot segment; stay with plain sends
                return send_segments_one_by_one(to, data, segment);
            }
            all = false;
        }
        data = data.subspan(chunk);
    }
    return all;
}

bool UdpSocket::send_segments_one_by_one(const asio::ip::udp::endpoint& to,
                                         std::span<const std::uint8_t> data, std::size_t segment) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iovecs{};
    bool all = true;
    while (!data.empty()) {
        std::size_t count = 0;
        while (!data.empty() && count < kBatch) {
            std::size_t len = std::min(segment, data.size());
            iovecs[count] = {const_cast<std::uint8_t*>(data.data()), len};
            messages[count].msg_hdr = {};
            messages[count].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[count].msg_hdr.msg_iov = &iovecs[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            data = data.subspan(len);
            ++count;
        }
        ++send_calls_;
        if (::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), 0) <
            static_cast<int>(count))
            all = false;
    }
    return all;
}

}  // namespace qm::p2p
