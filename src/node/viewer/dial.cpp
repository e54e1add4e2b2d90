/*
 * Judges from a transport error whether a watch dials again and whether it does so without the
 * relay, draws the hello nonce, and converts between clock instants and microseconds counted from
 * an origin. The functions share no state. The random source is passed in as a function, so the
 * draw reports failure whatever the source is.
 */
#include "node/viewer/dial.hpp"

#include <sys/random.h>

#include <cerrno>
#include <limits>

namespace qm::node::viewer {

bool dial_no_retry(const transport::TransportError& error) noexcept {
    using K = transport::TransportErrorKind;
    switch (error.kind) {
        case K::ClosedByPeer:
        case K::TimedOut:
        case K::NoAddress:
        case K::Refused:
        case K::Context:
            return false;
        case K::PeerMismatch:
        case K::RelayNotAllowed:
        case K::RelayConsentMismatch:
        case K::RelayNotGlobal:
        case K::InvalidConfig:
            return true;
    }
    // Reached only by a value outside the listed kinds, which is not retried. With no default case
    // the compiler can warn about a kind that is not handled.
    return true;
}

bool wants_direct_only(const transport::TransportError& error) noexcept {
    return error.kind == transport::TransportErrorKind::RelayNotAllowed;
}

RandomFill system_random_fill() {
    return [](std::span<std::uint8_t> out) {
        std::size_t filled = 0;
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from filled until the span is full.
        while (filled < out.size()) {
            const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            filled += static_cast<std::size_t>(got);
        }
        return true;
    };
}

std::optional<session::viewer::HelloNonce> draw_hello_nonce(const RandomFill& fill) {
    session::viewer::HelloNonce nonce{};
    if (!fill || !fill(nonce)) return std::nullopt;
    return nonce;
}

std::uint64_t watch_time_us(rt::Instant origin, rt::Instant now) noexcept {
    if (now <= origin) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count();
    return us < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(us);
}

rt::Instant instant_of_watch_time(rt::Instant origin, std::uint64_t time_us, rt::Instant now) noexcept {
    const auto room =
        std::chrono::duration_cast<std::chrono::microseconds>(rt::Instant::max() - origin).count();
    // Tested before the cast and the addition, which could overflow for a very large time_us.
    if (time_us > static_cast<std::uint64_t>(room)) return now;
    return origin + std::chrono::microseconds(static_cast<std::int64_t>(time_us));
}

}  // namespace qm::node::viewer
