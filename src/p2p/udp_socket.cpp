#include "p2p/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace qm::p2p {
namespace {
constexpr int kSocketBuffer = 8 * 1024 * 1024;
constexpr std::size_t kMaxGsoSegments = 64;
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
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iovecs{};
    std::array<sockaddr_storage, kBatch> addresses{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        iovecs[i] = {slots_.data() + i * kSlot, kSlot};
        messages[i].msg_hdr.msg_iov = &iovecs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = ::recvmmsg(socket_.native_handle(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        asio::ip::udp::endpoint from;
        std::size_t len = messages[i].msg_hdr.msg_namelen;
        if (len > from.capacity()) continue;
        std::memcpy(from.data(), &addresses[i], len);
        from.resize(len);
        on_datagram({slots_.data() + i * kSlot, messages[i].msg_len}, from);
    }
    return static_cast<std::size_t>(n);
}

bool UdpSocket::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                     std::size_t segment) {
    if (!socket_.is_open() || data.empty()) return false;
    if (data.size() <= segment || !gso_) return send_segments_one_by_one(to, data, segment);
    bool all = true;
    while (!data.empty()) {
        std::size_t chunk = std::min(data.size(), segment * kMaxGsoSegments);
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
