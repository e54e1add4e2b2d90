/*
 * Fills buffers from the kernel's random source and hands out one shared instance of it.
 */
#include "proto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace qm::proto {

bool SystemRandom::fill(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // The kernel may deliver fewer bytes than asked, so each pass requests only the rest.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

RandomSource& system_random() noexcept {
    static SystemRandom source;
    return source;
}

}  // namespace qm::proto
