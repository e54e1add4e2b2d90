/*
 * Keeps a wake-up flag in a non-blocking eventfd. Each set adds one to the kernel's counter and a
 * read takes the whole count and zeroes it, so several sets end in one wake-up.
 */
#include "media/capture_event.hpp"

#include "media/device.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm::media {

std::expected<std::shared_ptr<FrameEvent>, MediaError> FrameEvent::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(capture_failure("CreateEventW", hresult::from_os_error(errno)));
    return std::shared_ptr<FrameEvent>(new FrameEvent(fd));
}

FrameEvent::~FrameEvent() { ::close(fd_); }

void FrameEvent::set() noexcept {
    const std::uint64_t one = 1;
    // The write can block only when the counter is full, and then the event is already signalled.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool FrameEvent::try_consume() noexcept {
    std::uint64_t value = 0;
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

bool FrameEvent::wait_for(std::chrono::microseconds limit) noexcept {
    if (try_consume()) return true;
    pollfd entry{fd_, POLLIN, 0};
    // 1'500'000 us splits into 1 s and 500'000'000 ns.
    const timespec timeout{static_cast<time_t>(limit.count() / 1'000'000),
                           static_cast<long>(limit.count() % 1'000'000) * 1000};
    // Polling leaves the counter untouched, so the read after it must still consume the signal.
    if (::ppoll(&entry, 1, &timeout, nullptr) <= 0) return false;
    return try_consume();
}

}  // namespace qm::media
