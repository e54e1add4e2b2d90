// The ceiling for the QUIC layer's goodput: plain UDP on loopback, sendmmsg batches of 64 from one thread to
// recvmmsg batches of 64 on another, with the same 8 MiB socket buffers as the layer's sockets. No crypto, no
// acknowledgements: the sender runs as fast as the kernel takes datagrams, and goodput is what arrives.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qm::p2p::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kBatch = 64;
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// A UDP socket on 127.0.0.1 with an ephemeral port; closed when it goes out of scope.
class LoopbackSocket {
  public:
    LoopbackSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        for (int option : {SO_RCVBUF, SO_SNDBUF}) {
            int size = kSocketBuffer;
            int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
            if (::setsockopt(fd_, SOL_SOCKET, force, &size, sizeof size) != 0)
                ::setsockopt(fd_, SOL_SOCKET, option, &size, sizeof size);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }

  private:
    int fd_{-1};
    sockaddr_in address_{};
};

// Args: datagram size, datagrams per iteration.
void BM_RawUdpSendmmsg(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    LoopbackSocket sender, receiver;
    if (sender.fd() < 0 || receiver.fd() < 0) {
        state.SkipWithError("cannot bind on 127.0.0.1");
        return;
    }
    // The receiver stops after 20 ms without a datagram once the sender is done.
    timeval quiet{0, 20'000};
    ::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);

    std::vector<std::uint8_t> out(size * kBatch, 0x3c), in(2048 * kBatch);
    std::vector<iovec> out_iov(kBatch), in_iov(kBatch);
    std::vector<mmsghdr> out_msgs(kBatch), in_msgs(kBatch);
    sockaddr_in to = receiver.address();
    for (unsigned i = 0; i < kBatch; ++i) {
        out_iov[i] = {out.data() + i * size, size};
        out_msgs[i].msg_hdr.msg_name = &to;
        out_msgs[i].msg_hdr.msg_namelen = sizeof to;
        out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
        out_msgs[i].msg_hdr.msg_iovlen = 1;
        in_iov[i] = {in.data() + i * 2048, 2048};
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
    }

    std::uint64_t moved = 0, offered = 0;
    for (auto _ : state) {
        std::atomic<bool> sending{true};
        std::uint64_t received = 0;
        Clock::time_point last{};
        std::thread rx([&] {
            for (;;) {
                int n = ::recvmmsg(receiver.fd(), in_msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
                if (n > 0) {
                    last = Clock::now();
                    for (int i = 0; i < n; ++i) received += in_msgs[i].msg_len;
                } else if (!sending.load()) {
                    break;
                }
            }
        });
        auto start = Clock::now();
        for (std::size_t sent = 0; sent < count;) {
            auto batch = static_cast<unsigned>(std::min<std::size_t>(kBatch, count - sent));
            int n = ::sendmmsg(sender.fd(), out_msgs.data(), batch, 0);
            if (n <= 0) continue;  // ENOBUFS and the like: the kernel is full, offer again
            sent += static_cast<std::size_t>(n);
        }
        sending = false;
        rx.join();
        state.SetIterationTime(std::chrono::duration<double>((last > start ? last : start) - start).count() +
                               1e-9);
        moved += received;
        offered += size * count;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
    state.counters["delivered"] = offered ? static_cast<double>(moved) / static_cast<double>(offered) : 0;
}
// 1100: the datagram payload; 1452: the largest packet the QUIC layer sends, carrying stream data.
BENCHMARK(BM_RawUdpSendmmsg)
    ->Args({1100, 100'000})
    ->Args({1452, 144'000})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::p2p::bench
