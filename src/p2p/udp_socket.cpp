/*
 * Moves batches of datagrams between the kernel and a callback through one non-blocking socket.
 * Incoming messages land in a shared slot buffer, are cut back into single datagrams and handed
 * over with their sender and local address. Outgoing data is tried at once, as segmented sends
 * while the kernel accepts them and as batches of single datagrams otherwise. What a full send
 * buffer does not take is copied into a queue, which a single writability wait drains and which
 * later sends join. open() must succeed first: it sizes the slots and settles receive offload and
 * source picking.
 */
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
// transmit() takes the lower of this and what fits in kMaxUdpPayload: at 1000-byte segments 65
// would fit and 64 applies, at 1200 only 54 fit.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxUdpPayload = 65507;  // one send may carry no more, segmented or not
// Datagrams held back while the send buffer is full, at most: QUIC's congestion control keeps what a
// connection sends far below this, so reaching it means the path is gone, and more would only grow memory.
constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;

bool is_would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Room for one control message of each kind a datagram carries here.
constexpr std::size_t kSourceControl = CMSG_SPACE(sizeof(in6_pktinfo));
// The address part is sized for in6_pktinfo, the larger of the two address structures, so an IPv4
// in_pktinfo fits too.
constexpr std::size_t kReceiveControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
}  // namespace

// Options go on before bind, so the first datagram to arrive is already covered by them. Refused
// buffer sizes, receive offload or address reporting do not fail the call; the socket works
// without them.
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
    // Needs gro_ settled, since receive_batch() derives its layout from it: 16 slots of 65536
    // bytes (1 MiB) with offload, 64 of 2048 (128 KiB) without.
    slots_.assign(gro_ ? kGroBatch * kGroSlot : kBatch * kSlot, 0);
    if (bind_address.address().is_unspecified()) {
        picks_source_ = bind_address.address().is_v6()
                            ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0
                            : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    }
    socket_.bind(bind_address, ec);
    if (ec) {
        close();
        return std::unexpected(P2pError::Bind);
    }
    // The send paths pass no MSG_DONTWAIT, so it is this mode that turns a full buffer into EAGAIN
    // instead of a stalled thread.
    socket_.non_blocking(true, ec);
    // Read back from the socket because binding to port 0 leaves the choice of port to the kernel.
    local_ = socket_.local_endpoint(ec);
    if (ec) {
        close();
        return std::unexpected(P2pError::Bind);
    }
    return {};
}

// Held datagrams are discarded, and their byte count goes with them because hold() checks its
// bound against it.
void UdpSocket::close() {
    asio::error_code ec;
    socket_.close(ec);
    held_.clear();
    held_bytes_ = 0;
}

// Returns 0 and writes nothing when the kernel is to choose: the socket does not pick sources,
// `from` is unspecified, or its family differs from the socket's. Otherwise returns the padded
// size, which counts towards msg_controllen. `at` must be aligned for cmsghdr.
std::size_t UdpSocket::put_source(void* at, const asio::ip::address& from) const {
    if (!picks_source_ || from.is_unspecified() || from.is_v6() != local_.address().is_v6()) return 0;
    auto* cm = static_cast<cmsghdr*>(at);
    if (from.is_v6()) {
        in6_pktinfo info{};
        auto bytes = from.to_v6().to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in_pktinfo info{};
    auto bytes = from.to_v4().to_bytes();
    // A source to send from goes in ipi_spec_dst, while receive_batch() reads the destination from
    // ipi_addr, another field of the same structure.
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

// The spans given to the callback point into slots_, which the next call overwrites, so a handler
// that needs the bytes later must copy them. The result counts messages, including those whose
// content was dropped.
std::size_t UdpSocket::receive_batch(const DatagramHandler& on_datagram) {
    if (!socket_.is_open()) return 0;
    const std::size_t batch = this->batch();
    const std::size_t slot = gro_ ? kGroSlot : kSlot;
    constexpr std::size_t kControl = kReceiveControl;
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
        if (gro_ || picks_source_) {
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
        asio::ip::address to = local_.address();
        for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
                cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
                       cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &info.ipi_addr, b.size());
                to = asio::ip::address_v4(b);
            } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                       cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &info.ipi6_addr, b.size());
                to = asio::ip::address_v6(b);
            }
        }
        while (!data.empty()) {
            // 3000 bytes with a segment of 1200 give datagrams of 1200, 1200 and 600. Without a
            // reported size, segment is the whole length and the loop runs once.
            auto one = data.first(std::min(segment, data.size()));
            // An offload slot can hold a datagram above kSlot uncut; this check gives both receive
            // modes the same 2048-byte limit.
            if (one.size() <= kSlot) on_datagram(one, from, to);
            data = data.subspan(one.size());
        }
    }
    return static_cast<std::size_t>(n);
}

bool UdpSocket::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                     std::size_t segment, const asio::ip::address& from) {
    // A zero segment must stop here: transmit() divides by it, and the plain path would never
    // advance.
    if (!socket_.is_open() || data.empty() || segment == 0) return false;
    // Behind held datagrams, so that packets leave in the order they were written.
    if (!held_.empty()) return hold(to, data, segment, from);
    auto sent = transmit(to, data, segment, from);
    // Only the remainder is held. Both send paths consume whole segments, so it starts on a
    // datagram boundary and later cuts fall in the same places. An earlier refusal still makes the
    // result false, even though the rest was queued.
    if (sent.would_block) return hold(to, data.subspan(sent.consumed), segment, from) && !sent.refused;
    return !sent.refused;
}

bool UdpSocket::hold(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                     std::size_t segment, const asio::ip::address& from) {
    // All or nothing: with 4194000 bytes held, another 1200 would pass 4194304, so none of them
    // are queued.
    if (held_bytes_ + data.size() > kMaxHeldBytes) return false;
    held_.push_back({to, std::vector<std::uint8_t>(data.begin(), data.end()), 0, segment, from});
    held_bytes_ += data.size();
    wait_writable();
    return true;
}

// Keeps one wait outstanding, so send_waits_ counts waits and not datagrams. The handler clears
// waiting_ before send_held(), which may have to start the next wait; otherwise that call would
// return at once and the queue would stall.
void UdpSocket::wait_writable() {
    if (waiting_) return;
    waiting_ = true;
    ++send_waits_;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [this](const asio::error_code& ec) {
        // Cancelled when the socket closes, and then this object may be gone: touch nothing.
        if (ec) return;
        waiting_ = false;
        send_held();
    });
}

// Drains from the front until the buffer is full again, with `offset` marking where that entry
// resumes. When transmit() reports no full buffer it has consumed all of `rest`, sent or refused,
// which is why the entry can be popped.
void UdpSocket::send_held() {
    while (!held_.empty() && socket_.is_open()) {
        auto& front = held_.front();
        std::span<const std::uint8_t> rest{front.data.data() + front.offset,
                                           front.data.size() - front.offset};
        auto sent = transmit(front.to, rest, front.segment, front.from);
        front.offset += sent.consumed;
        held_bytes_ -= sent.consumed;
        if (sent.would_block) {
            wait_writable();
            return;
        }
        held_.pop_front();
    }
}

UdpSocket::Transmitted UdpSocket::transmit(const asio::ip::udp::endpoint& to,
                                           std::span<const std::uint8_t> data, std::size_t segment,
                                           const asio::ip::address& from) {
    if (data.size() <= segment || !gso_) return send_segments_one_by_one(to, data, segment, from);
    Transmitted out;
    while (out.consumed < data.size()) {
        auto left = data.subspan(out.consumed);
        // At a segment of 1200, 65507 / 1200 gives 54, so 100000 bytes leave as 64800 and then
        // 35200, the latter as 29 full datagrams and one of 400. Whole segments per send keep the
        // short datagram last. The floor of 1 covers segments above 65507, where the chunk would
        // otherwise be empty.
        std::size_t per_send = std::max<std::size_t>(1, std::min(kMaxGsoSegments, kMaxUdpPayload / segment));
        std::size_t chunk = std::min(left.size(), segment * per_send);
        iovec iov{const_cast<std::uint8_t*>(left.data()), chunk};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + kSourceControl]{};
        msghdr msg{};
        msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        cmsghdr* cm = reinterpret_cast<cmsghdr*>(control);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        msg.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t)) +
                             put_source(control + CMSG_SPACE(sizeof(std::uint16_t)), from);
        ++send_calls_;
        if (::sendmsg(socket_.native_handle(), &msg, 0) < 0) {
            int error = errno;
            if (is_would_block(error)) {
                out.would_block = true;
                return out;
            }
            if (error == EIO || error == EINVAL || error == EOPNOTSUPP) {
                gso_ = false;  // the device or kernel cannot segment; stay with plain sends
                auto rest = send_segments_one_by_one(to, left, segment, from);
                // `rest` counts from the start of `left`, so the bytes of earlier chunks are added
                // to give an offset into `data`.
                rest.consumed += out.consumed;
                rest.refused = rest.refused || out.refused;
                return rest;
            }
            out.refused = true;
        }
        out.consumed += chunk;
    }
    return out;
}

// Each round rebuilds its messages from out.consumed, the only record of progress: 100 datagrams
// go as a batch of 64 and one of 36.
UdpSocket::Transmitted UdpSocket::send_segments_one_by_one(const asio::ip::udp::endpoint& to,
                                                           std::span<const std::uint8_t> data,
                                                           std::size_t segment, const asio::ip::address& from) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iovecs{};
    // Every datagram of one call leaves from the same address: one control message, shared.
    alignas(cmsghdr) char control[kSourceControl]{};
    const std::size_t control_size = put_source(control, from);
    Transmitted out;
    while (out.consumed < data.size()) {
        std::size_t count = 0, batch_bytes = 0;
        while (out.consumed + batch_bytes < data.size() && count < kBatch) {
            auto left = data.subspan(out.consumed + batch_bytes);
            std::size_t len = std::min(segment, left.size());
            iovecs[count] = {const_cast<std::uint8_t*>(left.data()), len};
            messages[count].msg_hdr = {};
            messages[count].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[count].msg_hdr.msg_iov = &iovecs[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            if (control_size > 0) {
                messages[count].msg_hdr.msg_control = control;
                messages[count].msg_hdr.msg_controllen = control_size;
            }
            batch_bytes += len;
            ++count;
        }
        ++send_calls_;
        int n = ::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), 0);
        int error = n < 0 ? errno : 0;
        std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (std::size_t i = 0; i < sent; ++i) out.consumed += iovecs[i].iov_len;
        if (sent == count) continue;
        // sendmmsg stops at the first message the kernel refuses; a later call reports why.
        if (n > 0) {
            // If 10 of 64 messages were taken, the eleventh is sent alone to learn its error.
            // Should it go through now, the next round starts at the twelfth.
            ++send_calls_;
            auto& next = messages[sent].msg_hdr;
            error = ::sendmsg(socket_.native_handle(), &next, 0) < 0 ? errno : 0;
            if (error == 0) {
                out.consumed += iovecs[sent].iov_len;
                continue;
            }
        }
        if (is_would_block(error)) {
            out.would_block = true;
            return out;
        }
        // Refused for good (too large, no route): that datagram is lost, the rest still go.
        out.refused = true;
        // Counting the lost datagram as consumed is what moves the loop past it.
        out.consumed += iovecs[sent].iov_len;
    }
    return out;
}

}  // namespace qm::p2p
