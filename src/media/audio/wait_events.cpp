/*
 * Each event is an eventfd counter: setting it adds one, which makes the descriptor readable, and
 * wait_any polls a group of descriptors for that. The two kinds differ only in whether wait_any
 * reads the counter after waking, which clears it. The wait runs against one fixed deadline, so
 * signals and events lost to another waiter don't lengthen it.
 */
#include "media/audio/wait_events.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm::media {

WaitableEvent::WaitableEvent(bool manual_reset)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), manual_reset_(manual_reset) {}

WaitableEvent::~WaitableEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void WaitableEvent::set() noexcept {
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the event readable.
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

bool WaitableEvent::is_set() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

namespace {
template <class Event>
std::expected<std::unique_ptr<Event>, int> make_event(Event* raw) {
    std::unique_ptr<Event> event(raw);
    // errno is copied before `event` is destroyed, and the destructor makes no close call for a
    // negative descriptor.
    if (event->fd() < 0) return std::unexpected(errno);
    return event;
}
}  // namespace

std::expected<std::unique_ptr<ManualResetEvent>, int> ManualResetEvent::create() {
    return make_event(new ManualResetEvent());
}

std::expected<std::unique_ptr<AutoResetEvent>, int> AutoResetEvent::create() {
    return make_event(new AutoResetEvent());
}

struct WaitAccess {
    static bool manual(const WaitableEvent& e) { return e.manual_reset_; }
};

WaitResult wait_any(std::span<WaitableEvent* const> events, std::chrono::nanoseconds limit) {
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (auto* e : events) fds.push_back(pollfd{e->fd(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        // ppoll wants whole seconds and a remainder below one second: 1.5 s left becomes 1 and
        // 500,000,000.
        timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {WaitOutcome::Failed, 0, errno};
        }
        if (ready == 0) return {WaitOutcome::Timeout};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
            if ((fds[i].revents & POLLNVAL) != 0) return {WaitOutcome::Failed, 0, EBADF};
            // The read returns the whole count and resets it to 0, so several sets before one wait
            // wake it once. As the descriptor is non-blocking, a count already taken makes the
            // read fail instead of hang, and the break polls the whole group again with the time
            // left.
            if (!WaitAccess::manual(*events[i])) {
                std::uint64_t count;
                // Another waiter may have taken it first; then this one goes on waiting.
                if (::read(fds[i].fd, &count, sizeof count) != sizeof count) break;
            }
            return {WaitOutcome::Signalled, i};
        }
    }
}

}  // namespace qm::media
